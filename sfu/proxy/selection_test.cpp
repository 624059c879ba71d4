/*
 * Checks the ranking templates on plain structs and the override loader on configs parsed from
 * text. The ranking tests build lists of FakeProxy, hand the templates lambdas that read its
 * fields, and compare only the resulting order of names. The loader test also looks at the log,
 * because skipped entries leave no other trace.
 */
#include "sfu/proxy/selection.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace signaling::sfu::proxy {
namespace {

struct FakeProxy {
  std::string name;
  std::string country;
  uint64_t load = 0;
  // nullopt: no bandwidth reported; inner nullopt: no limit in that direction.
  std::optional<std::optional<double>> usage;
};

// Leaves usage at the outer nullopt, which SortByUsage treats as not reported; tests of that
// function fill the struct directly.
FakeProxy P(std::string name, std::string country, uint64_t load = 0) {
  return FakeProxy{std::move(name), std::move(country), load, std::nullopt};
}

std::vector<std::string> Names(const std::vector<FakeProxy>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.name);
  return out;
}

std::vector<std::string> ByCountry(const std::vector<FakeProxy>& list, const std::string& country,
                                   const ContinentsMap& overrides = {}) {
  return Names(SortByCountry(list, country, overrides, [](const FakeProxy& p) { return p.country; }));
}

// Country first (whatever the load), then the continent (with the
// overrides), then the rest in their previous order; sessions without a
// usable country keep the load order.
TEST(SelectionTest, SortByCountryAndContinent) {
  const std::vector<FakeProxy> usDe = {P("us", "US"), P("de", "DE")};
  const std::vector<FakeProxy> world = {P("jp", "JP"), P("us", "US"), P("none", ""), P("fr", "FR"), P("de", "DE")};
  // Read as: for a session on EU, proxies on NA are near as well.
  const ContinentsMap euToNa = {{"EU", {"NA"}}};
  struct Case {
    const char* name;
    std::vector<FakeProxy> list;
    std::string country;
    ContinentsMap overrides;
    std::vector<std::string> want;
  };
  // In "continent after country", DE takes de out first; of the remaining jp, us, none and fr only
  // fr shares its continent, so it comes next and the others keep their order. With AT and the
  // override the near set is EU and NA, and us leads fr and de because near proxies keep list
  // order rather than ranking the own continent higher. For JP the override is never looked up, as
  // its key is EU. An empty proxy country is never near, so "none" stays among the others.
  const Case cases[] = {
      {"same country first", usDe, "DE", {}, {"de", "us"}},
      {"no country keeps the order", usDe, "", {}, {"us", "de"}},
      {"special country keeps the order", usDe, "unknown-country", {}, {"us", "de"}},
      {"loopback keeps the order", usDe, "loopback", {}, {"us", "de"}},
      {"continent after country", world, "DE", {}, {"de", "fr", "jp", "us", "none"}},
      {"continent without own country", world, "AT", {}, {"fr", "de", "jp", "us", "none"}},
      {"override makes NA near for EU", world, "AT", euToNa, {"us", "fr", "de", "jp", "none"}},
      {"override of another continent is unused", world, "JP", euToNa, {"jp", "us", "none", "fr", "de"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ByCountry(c.list, c.country, c.overrides), c.want);
  }
}

TEST(SelectionTest, SortByLoadAndUsage) {
  std::vector<FakeProxy> list = {P("new", "", 1000000), P("busy", "", 80), P("idle", "", 3)};
  SortByLoad(list, [](const FakeProxy& p) { return p.load; });
  EXPECT_EQ(Names(list), (std::vector<std::string>{"idle", "busy", "new"}));

  // Those without a bandwidth report drop out; no limit comes first, then
  // the least used; 100 % still counts (the second pass takes them).
  std::vector<FakeProxy> usage = {{"unreported", "", 0, std::nullopt},
                                  {"full", "", 0, std::optional<double>(100.0)},
                                  {"unlimited", "", 0, std::optional<double>()},
                                  {"half", "", 0, std::optional<double>(50.0)},
                                  {"over", "", 0, std::optional<double>(120.0)}};
  // An empty optional<double> still fills the outer optional, so "unlimited" counts as reported
  // and sorts ahead of 50, while the nullopt of "unreported" leaves the outer one empty and drops
  // it.
  auto sorted = SortByUsage(usage, [](const FakeProxy& p) { return p.usage; });
  EXPECT_EQ(Names(sorted), (std::vector<std::string>{"unlimited", "half", "full", "over"}));
}

TEST(SelectionTest, ContinentOverridesAreReadAndCheckedOneByOne) {
  auto config = config::Config::Parse(
      "[continent-overrides]\n"
      "eu = na, xx ,as\n"
      "XX = EU\n"
      "SA = foo\n"
      " oc = AF\n");
  ASSERT_TRUE(config.ok());
  log::MemoryLogger logger;
  auto got = LoadContinentOverrides(*config, logger);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // For EU the value splits into NA, XX and AS; XX is dropped and the rest keep their written
  // order. SA has only FOO, so its list ends up empty and no entry is made. The key XX is rejected
  // before its value is looked at.
  const ContinentsMap want = {{"EU", {"NA", "AS"}}, {"OC", {"AF"}}};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(logger.Contains("Ignore unknown continent XX")) << logger.Text();
  EXPECT_TRUE(logger.Contains("Ignore unknown continent XX for override EU")) << logger.Text();
  EXPECT_TRUE(logger.Contains("No valid values found for continent override SA, ignoring")) << logger.Text();
  EXPECT_TRUE(logger.Contains("Mapping users on continent EU to [NA AS]")) << logger.Text();

  // A config without the section is not an error: it gives an empty map, and SortByCountry then
  // goes by the session's own continents.
  auto empty = config::Config::Parse("[mcu]\ntype = proxy\n");
  ASSERT_TRUE(empty.ok());
  auto none = LoadContinentOverrides(*empty, logger);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace signaling::sfu::proxy
