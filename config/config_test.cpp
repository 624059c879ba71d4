/*
 * Runs small INI texts through the configuration reader and checks what comes back. Parsing is
 * checked first, then the later stages that build on it: %(name)s references, conversion to bool
 * and int, $(NAME) environment substitution and bulk reading of a section. Failures are told apart
 * by error kind, because GetStringOptions skips a missing option but fails on other errors. Each
 * test parses its own text, so the only state outside a test is the process environment, which the
 * substitution test sets up before it reads anything.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace signaling::config {
namespace {

// Parses text that the test expects to be valid. It uses EXPECT rather than ASSERT because a fatal
// assertion needs a function returning void; on failure the error text is reported and an empty
// Config is returned.
Config MustParse(std::string_view text) {
  auto cfg = Config::Parse(text);
  EXPECT_TRUE(cfg.ok()) << (cfg.ok() ? "" : cfg.error().Text());
  return cfg.ok() ? *cfg : Config();
}

TEST(ConfigTest, SyntaxRules) {
  // Each line pins one rule. A semicolon or hash starts a trailing comment only after a blank or
  // tab, so "value;no-blank-before#hash" stays whole. The first = or : ends the name, which leaves
  // "a=b:c" as the value of eq. An indented line continues the previous value, joined by a newline
  // without its indentation.
  Config cfg = MustParse(
      "top = level\n"
      "# comment\n"
      "; other comment\n"
      "REM old style comment\n"
      "remark = ignored too\n"
      "\n"
      "  [ Http ]  \n"
      "Listen = 127.0.0.1:8080 ; trailing comment\n"
      "other: value;no-blank-before#hash\n"
      "tabbed = x\t# tab comment\n"
      "multi = first\n"
      "  second line\n"
      "eq = a=b:c\n"
      "[empty]\n");
  EXPECT_EQ(*cfg.GetString("http", "listen"), "127.0.0.1:8080");
  EXPECT_EQ(*cfg.GetString("HTTP", "LISTEN"), "127.0.0.1:8080");
  EXPECT_EQ(*cfg.GetString("http", "other"), "value;no-blank-before#hash");
  EXPECT_EQ(*cfg.GetString("http", "tabbed"), "x");
  EXPECT_EQ(*cfg.GetString("http", "multi"), "first\nsecond line");
  EXPECT_EQ(*cfg.GetString("http", "eq"), "a=b:c");
  // A line starting with "rem" counts as a comment even when the word goes on, so "remark = ..."
  // defines nothing.
  EXPECT_FALSE(cfg.HasOption("default", "remark"));
  EXPECT_EQ(*cfg.GetString("default", "top"), "level");
  // Options of "default" are not visible in other sections.
  auto missing = cfg.GetString("http", "top");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kOptionNotFound));
  auto noSection = cfg.GetString("nope", "x");
  ASSERT_FALSE(noSection.ok());
  EXPECT_TRUE(noSection.error().Is(kSectionNotFound));
  // A section header is enough to create the section, even with no options under it.
  EXPECT_TRUE(cfg.HasSection("empty"));
}

TEST(ConfigTest, References) {
  // The w options form a chain in which each level repeats the next four times, ending in the 32
  // bytes of w10. Fully unfolded, wide would be 4^10 * 32 bytes, about 32 MiB, although the chain
  // stays within kMaxReferenceDepth.
  Config cfg = MustParse(
      "base = /srv\n"
      "[paths]\n"
      "data = %(base)s/data\n"
      "logs = %(data)s/logs\n"
      "local = %(name)s-x\n"
      "name = here\n"
      "missing = %(nothing)s\n"
      "emptyref = %(blank)s\n"
      "blank =\n"
      "loop = %(loop)s\n"
      "twice = x%(twice)s%(twice)s\n"
      "wide = %(w1)s%(w1)s%(w1)s%(w1)s\n"
      "w1 = %(w2)s%(w2)s%(w2)s%(w2)s\n"
      "w2 = %(w3)s%(w3)s%(w3)s%(w3)s\n"
      "w3 = %(w4)s%(w4)s%(w4)s%(w4)s\n"
      "w4 = %(w5)s%(w5)s%(w5)s%(w5)s\n"
      "w5 = %(w6)s%(w6)s%(w6)s%(w6)s\n"
      "w6 = %(w7)s%(w7)s%(w7)s%(w7)s\n"
      "w7 = %(w8)s%(w8)s%(w8)s%(w8)s\n"
      "w8 = %(w9)s%(w9)s%(w9)s%(w9)s\n"
      "w9 = %(w10)s%(w10)s%(w10)s%(w10)s\n"
      "w10 = 0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(*cfg.GetString("paths", "data"), "/srv/data");
  EXPECT_EQ(*cfg.GetString("paths", "logs"), "/srv/data/logs");
  // The reference is resolved on reading, not while parsing, so local may name an option that is
  // defined after it.
  EXPECT_EQ(*cfg.GetString("paths", "local"), "here-x");
  EXPECT_EQ(*cfg.GetRawString("paths", "data"), "%(base)s/data");
  auto missing = cfg.GetString("paths", "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kOptionNotFound));
  // A reference to an option that exists but is empty is reported just like a reference to a
  // missing one.
  auto emptyRef = cfg.GetString("paths", "emptyref");
  ASSERT_FALSE(emptyRef.ok());
  EXPECT_TRUE(emptyRef.error().Is(kOptionNotFound));
  // loop refers only to itself and adds no text, so its length never grows and the depth limit is
  // what ends it.
  auto loop = cfg.GetString("paths", "loop");
  ASSERT_FALSE(loop.ok());
  EXPECT_TRUE(loop.error().Is(kReferenceTooDeep));
  // Values that name others several times grow exponentially with the depth.
  for (const char* option : {"twice", "wide"}) {
    auto grown = cfg.GetString("paths", option);
    ASSERT_FALSE(grown.ok()) << option;
    EXPECT_TRUE(grown.error().Is(kValueTooLong)) << option << ": " << grown.error().Text();
  }
  // w8 holds four w9, each holding four w10: 16 copies of 32 bytes, or 512, far below the limit.
  // This shows that nested repetition is accepted while the result stays small.
  EXPECT_EQ(cfg.GetString("paths", "w8")->size(), 16u * 32u);
}

TEST(ConfigTest, BoolsAndInts) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {"1", true, true},   {"t", true, true},    {"TRUE", true, true}, {"y", true, true},
      {"Yes", true, true}, {"on", true, true},   {"0", true, false},   {"f", true, false},
      {"False", true, false}, {"n", true, false}, {"NO", true, false}, {"off", true, false},
      {"2", false, false}, {"", false, false},   {"enabled", false, false},
  };
  for (const auto& c : cases) {
    auto r = ParseBool(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (r.ok()) {
      EXPECT_EQ(*r, c.value) << c.text;
    }
  }
  Config cfg = MustParse("[s]\na = 42\nb = -7\nc = 1x\nd = 99999999999999999999\n");
  EXPECT_EQ(*cfg.GetInt("s", "a"), 42);
  EXPECT_EQ(*cfg.GetInt("s", "b"), -7);
  // Trailing characters make the whole number invalid: "1x" is not read as 1. The 20 digits of d
  // exceed the int64_t range and give an error rather than a clamped value.
  EXPECT_FALSE(cfg.GetInt("s", "c").ok());
  EXPECT_FALSE(cfg.GetInt("s", "d").ok());
  // The fallback covers both cases: an option that is present but unreadable, and one that is
  // absent.
  EXPECT_EQ(cfg.GetIntOr("s", "c", 15), 15);
  EXPECT_EQ(cfg.GetIntOr("s", "zzz", 30), 30);
}

TEST(ConfigTest, EnvironmentSubstitution) {
  ::setenv("PARLIX_TEST_HOME", "/home/test", 1);
  ::setenv("PARLIX_TEST_EMPTY", "", 1);
  ::unsetenv("PARLIX_TEST_UNSET");
  Config cfg = MustParse(
      "[s]\n"
      "home = $(PARLIX_TEST_HOME)/x\n"
      "unset = $(PARLIX_TEST_UNSET)\n"
      "empty = a$(PARLIX_TEST_EMPTY)b\n"
      "digit = $(1ABC)\n"
      "unclosed = $(ABC\n"
      "two = $(PARLIX_TEST_HOME)$(PARLIX_TEST_UNSET)\n");
  // A variable set to the empty string is replaced by nothing, while an unset one leaves its bare
  // name. A name starting with a digit and an unclosed parenthesis are no substitutions, so that
  // text stays as written.
  EXPECT_EQ(*GetStringOptionWithEnv(cfg, "s", "home"), "/home/test/x");
  EXPECT_EQ(*GetStringOptionWithEnv(cfg, "s", "unset"), "PARLIX_TEST_UNSET");
  EXPECT_EQ(*GetStringOptionWithEnv(cfg, "s", "empty"), "ab");
  EXPECT_EQ(*GetStringOptionWithEnv(cfg, "s", "digit"), "$(1ABC)");
  EXPECT_EQ(*GetStringOptionWithEnv(cfg, "s", "unclosed"), "$(ABC");
  EXPECT_EQ(*GetStringOptionWithEnv(cfg, "s", "two"), "/home/testPARLIX_TEST_UNSET");
  auto missing = GetStringOptionWithEnv(cfg, "s", "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kOptionNotFound));
}

TEST(ConfigTest, GetStringOptions) {
  Config cfg = MustParse(
      "shared = 1\n"
      "[backends]\n"
      "one = https://a\n"
      "two = %(missing)s\n"
      "[empty]\n");
  auto all = GetStringOptions(cfg, "backends", false);
  ASSERT_TRUE(all.ok());
  // The option-not-found reference and the "default" option are skipped.
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at("one"), "https://a");
  auto none = GetStringOptions(cfg, "nothing", false);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto empty = GetStringOptions(cfg, "empty", false);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A reference loop is not a missing option, so it fails the whole call unless ignoreErrors is
  // set; then only the bad option is dropped and "ok" remains.
  Config loop = MustParse("[s]\nok = 1\nloop = %(loop)s\n");
  EXPECT_FALSE(GetStringOptions(loop, "s", false).ok());
  auto ignored = GetStringOptions(loop, "s", true);
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->size(), 1u);
}

TEST(ConfigTest, LoadMissingFile) {
  auto cfg = Config::Load("/nonexistent/server.conf");
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.error().Text().find("/nonexistent/server.conf"), std::string::npos);
}

}  // namespace
}  // namespace signaling::config
