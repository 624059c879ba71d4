/*
 * Checks ParseFlags with one string flag and one boolean flag. Each case starts from the defaults
 * in kSpecs, so an expected server.conf shows that config was not given.
 */
#include "cmd/server/flags.h"

#include <gtest/gtest.h>

namespace signaling::cmd {
namespace {

const std::vector<FlagSpec> kSpecs = {
    {"config", false, "server.conf", "config file to use"},
    {"version", true, "false", "show version and quit"},
};

TEST(FlagsTest, Spellings) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string config;
    bool version;
  } cases[] = {
      {{}, true, "server.conf", false},
      {{"-config", "a.conf"}, true, "a.conf", false},
      {{"--config", "a.conf"}, true, "a.conf", false},
      {{"-config=b.conf", "-version"}, true, "b.conf", true},
      {{"--version=false"}, true, "server.conf", false},
      {{"-version=maybe"}, false, "", false},
      {{"-config"}, false, "", false},
      {{"-unknown"}, false, "", false},
  };
  for (const auto& c : cases) {
    auto r = ParseFlags(kSpecs, c.args);
    ASSERT_EQ(r.ok(), c.ok) << (c.args.empty() ? "" : c.args[0]);
    // A failed parse has no flags to read, so config and version of those rows are not compared.
    if (!r.ok()) continue;
    EXPECT_EQ(r->Get("config"), c.config);
    EXPECT_EQ(r->GetBool("version"), c.version);
  }
  auto unknown = ParseFlags(kSpecs, {"-unknown"});
  // The message shows one dash, however many were typed.
  EXPECT_EQ(unknown.error().Text(), "flag provided but not defined: -unknown");
}

}  // namespace
}  // namespace signaling::cmd
