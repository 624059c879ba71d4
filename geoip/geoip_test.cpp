/*
 * Checks country lookups, overrides, updates from files and URLs, the refresh loop, the continent
 * table and the download URL, using real database files. The suite setup builds one small database
 * with a Perl script and packs it into archives, which the fixture tests then share. Each of those
 * tests has its own memory logger, and its text shows what an update did, such as whether a
 * database was opened again. Downloads come from an in-memory server passed in as the fetcher, and
 * coroutines run on a local io_context, so no network is needed.
 */
#include "geoip/geoip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

namespace signaling::geoip {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not a failure.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is flushed and closed on return. SetMtime has to come after this call, as a later
// write would move the modification time again.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Fixed whole seconds make two file versions differ in time however fast the test runs. The ASSERT
// leaves only this helper; the calling test goes on.
void SetMtime(const fs::path& p, long seconds) {
  struct timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

class GeoIpTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The process id in the directory name keeps test
  // runs at the same time apart.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("geoip-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::string cmd = std::string("perl ") + GEOIP_TEST_DB_SCRIPT + " " + (*dir_ / "test.mmdb").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Archives as the vendor serves them.
    std::string sub = (*dir_ / "GeoLite2-Country_20240101").string();
    fs::create_directories(sub);
    fs::copy_file(*dir_ / "test.mmdb", fs::path(sub) / "GeoLite2-Country.mmdb");
    WriteFile(fs::path(sub) / "README.txt", "readme");
    std::string d = dir_->string();
    // db.tar.gz puts the readme first, so the reader has to pass over an entry to reach the
    // database. db.tar packs the whole directory, and nodb.tar.gz holds a readme but no database.
    ASSERT_EQ(std::system(("cd " + d + " && tar -czf db.tar.gz GeoLite2-Country_20240101/README.txt "
                           "GeoLite2-Country_20240101/GeoLite2-Country.mmdb && tar -cf db.tar GeoLite2-Country_20240101 "
                           "&& tar -czf nodb.tar.gz GeoLite2-Country_20240101/README.txt && gzip -c test.mmdb > test.mmdb.gz")
                              .c_str()),
              0);
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports a failed cleanup there instead of throwing.
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  static fs::path Path(const std::string& name) { return *dir_ / name; }

  // GoogleTest builds a new fixture object for each test, so the log, and the counts taken from
  // it, start empty.
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  // Static because SetUpTestSuite runs without a fixture object.
  static fs::path* dir_;
};

fs::path* GeoIpTest::dir_ = nullptr;

// The search goes on one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// Runs an update on a fresh io_context.
Status RunUpdate(Lookup& lookup) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, lookup.Update(Context::Background()), asio::use_future);
  // run() returns when the coroutine has finished and no work is left, so get() below does not
  // block.
  io.run();
  return fut.get();
}

TEST_F(GeoIpTest, CountryLookupsWithOverrides) {
  auto lookup = Lookup::NewLookupFromFile(logger_, Path("test.mmdb").string());
  ASSERT_TRUE(lookup.ok()) << lookup.error().Text();
  EXPECT_TRUE(logger_->Contains("Using Test-Country GeoIP database from "));

  // The values differ in case and carry a trailing space; the cases below expect them as "DE" and
  // "IT".
  auto cfg = config::Config::Parse("[geoip-overrides]\n10.0.0.0/8 = de\n192.168.1.1 = IT \n");
  ASSERT_TRUE(cfg.ok());
  auto ov = LoadOverrides(Context::Background().WithLogger(logger_), *cfg, false);
  ASSERT_TRUE(ov.ok()) << ov.error().Text();
  AtomicOverrides overrides;
  overrides.Store(*ov);

  struct Case {
    const char* address;
    bool withOverrides;
    bool withDatabase;
    const char* want;
  };
  const Case cases[] = {
      {"81.2.69.160", true, true, "GB"},
      {"::ffff:81.2.69.160", true, true, "GB"},
      {"2001:db8::1", true, true, "US"},
      {"10.1.2.3", false, true, "FR"},  // the database knows it
      {"10.1.2.3", true, true, "DE"},   // the override wins
      {"192.168.1.1", true, true, "IT"},
      {"192.168.1.2", true, true, "unknown-country"},
      {"198.51.100.7", true, true, "unknown-country"},  // entry without a country
      {"::1", false, true, "loopback"},
      {"127.0.0.1", false, true, "loopback"},
      {"not-an-ip", true, true, "no-country"},
      {"", true, true, "no-country"},
      {"81.2.69.160", true, false, "unknown-country"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for a missing database or missing overrides, and the lookup must
    // accept both.
    std::string got = LookupClientCountry(*logger_, c.withDatabase ? lookup->get() : nullptr,
                                          c.withOverrides ? &overrides : nullptr, c.address);
    EXPECT_EQ(got, c.want) << c.address << " overrides=" << c.withOverrides << " db=" << c.withDatabase;
  }

  // A lookup made from a URL loads nothing before Update, so the empty fetcher is not called here.
  // LookupCountry reports the missing database as an error, while LookupClientCountry turns the
  // same state into "unknown-country".
  auto closed = Lookup::NewLookupFromUrl(logger_, "https://example.invalid/db.mmdb", {});
  auto r = closed->LookupCountry(asio::ip::make_address("81.2.69.160"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "GeoIP database not initialized");
  EXPECT_EQ(LookupClientCountry(*logger_, closed.get(), nullptr, "81.2.69.160"), "unknown-country");

  // An empty set is held as a null pointer, so whoever calls Load has to check for null.
  overrides.Store({});
  EXPECT_EQ(overrides.Load(), nullptr);
}

TEST_F(GeoIpTest, LoadOverrides) {
  struct Case {
    const char* config;
    bool skipErrors;
    const char* wantError;  // empty: success
    const char* wantLog;
    size_t wantCount;
  };
  // An unusable country is logged and skipped even when skipErrors is false; only a bad key makes
  // the load fail. With skipErrors the bad key is logged as well and the valid entry after it is
  // kept, hence a count of 1.
  const Case cases[] = {
      {"10.0.0.0/8 = de\n", false, "", "Using country DE for 10.0.0.0/8", 1},
      {"1.2.3.4 = loopback\n", false, "", "Country LOOPBACK for IP 1.2.3.4 is invalid, skipping", 0},
      {"1.2.3.4 = Unknown-Country\n", false, "", "Country UNKNOWN-COUNTRY for IP 1.2.3.4 is invalid, skipping", 0},
      {"1.2.3.4 =   \n", false, "", "IP 1.2.3.4 doesn't have a country assigned, skipping", 0},
      {"foo = de\n", false, "could not parse IP foo", "", 0},
      {"foo = de\n1.2.3.4 = de\n", true, "", "could not parse IP foo, skipping", 1},
      {"10.0.0.0/40 = de\n", false, "could not parse CIDR 10.0.0.0/40: ", "", 0},
      {"10.0.0.0/x = de\n1.2.3.4 = de\n", true, "", "could not parse CIDR 10.0.0.0/x (", 1},
  };
  for (const auto& c : cases) {
    // Without this, a message logged by an earlier row could satisfy the check of a later one.
    logger_->Clear();
    auto cfg = config::Config::Parse(std::string("[geoip-overrides]\n") + c.config);
    ASSERT_TRUE(cfg.ok()) << c.config;
    auto ov = LoadOverrides(Context::Background().WithLogger(logger_), *cfg, c.skipErrors);
    if (*c.wantError) {
      ASSERT_FALSE(ov.ok()) << c.config;
      // rfind with position 0 can match only at the start, so this tests a prefix and leaves the
      // parser's own detail after it open.
      EXPECT_EQ(ov.error().Text().rfind(c.wantError, 0), 0u) << ov.error().Text();
      continue;
    }
    ASSERT_TRUE(ov.ok()) << c.config << ": " << ov.error().Text();
    EXPECT_EQ(ov->size(), c.wantCount) << c.config;
    EXPECT_TRUE(logger_->Contains(c.wantLog)) << c.config << "\n" << logger_->Text();
  }
}

TEST_F(GeoIpTest, FileReloadOnlyWhenModifiedAndKeepsOldOnCorruption) {
  fs::path p = Path("reload.mmdb");
  fs::copy_file(Path("test.mmdb"), p, fs::copy_options::overwrite_existing);
  SetMtime(p, 1700000000);
  auto lookup = Lookup::NewLookupFromUrl(logger_, "file://" + p.string(), {});
  ASSERT_TRUE(lookup->IsFile());
  ASSERT_TRUE(RunUpdate(*lookup).ok());
  // The modification time is still 1700000000, so this update succeeds without opening the file;
  // the log therefore has one line after two updates.
  ASSERT_TRUE(RunUpdate(*lookup).ok());
  EXPECT_EQ(Count(logger_->Text(), "GeoIP database from"), 1u);  // not reopened

  // A truncated file with a new modification time is refused.
  std::string data = ReadFile(Path("test.mmdb"));
  WriteFile(p, data.substr(0, data.size() / 2));
  // The new time is what makes the update read the file. With the old one it would be skipped and
  // the damaged content never tried.
  SetMtime(p, 1700000100);
  auto st = RunUpdate(*lookup);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(*lookup->LookupCountry(asio::ip::make_address("81.2.69.1")), "GB");

  // Garbage of the right size as well.
  WriteFile(p, std::string(data.size(), '\x5a'));
  SetMtime(p, 1700000200);
  EXPECT_FALSE(RunUpdate(*lookup).ok());
  EXPECT_EQ(*lookup->LookupCountry(asio::ip::make_address("81.2.69.1")), "GB");

  // A valid file again is loaded.
  fs::copy_file(Path("test.mmdb"), p, fs::copy_options::overwrite_existing);
  SetMtime(p, 1700000300);
  EXPECT_TRUE(RunUpdate(*lookup).ok());
  // The two lines come from the first load and this one; the two refused files in between must not
  // log that a database is in use.
  EXPECT_EQ(Count(logger_->Text(), "GeoIP database from"), 2u);

  // NewLookupFromFile loads at once, so a missing file fails at creation and not at a later
  // Update.
  EXPECT_FALSE(Lookup::NewLookupFromFile(logger_, Path("missing.mmdb").string()).ok());
}

// Answers from a map and records each request. The fetcher keeps a pointer to this object, so the
// server must outlive the lookups that use it.
struct FakeServer {
  std::map<std::string, HttpResponse> responses;  // by URL
  std::vector<std::pair<std::string, std::string>> requests;  // URL, If-Modified-Since

  Fetcher fetcher() {
    // The captured pointer lives in the lambda object, not in the coroutine frame, so the Fetcher
    // must stay alive until the awaited call ends. The strings are taken by value and live in the
    // frame.
    return [this](Context, std::string url, std::string ims) -> asio::awaitable<Result<HttpResponse>> {
      // Recorded before the URL is looked up, so failed requests count too; the backoff test
      // relies on that.
      requests.emplace_back(url, ims);
      auto it = responses.find(url);
      if (it == responses.end()) co_return Error("connection refused");
      // The header is compared as plain text, not as a date: just the exact value sent earlier
      // gives a 304.
      if (!ims.empty() && ims == it->second.lastModified) co_return HttpResponse{304, "304 Not Modified", "", ""};
      co_return it->second;
    };
  }
};

TEST_F(GeoIpTest, Downloads) {
  const std::string lm = "Mon, 01 Jan 2024 00:00:00 GMT";
  FakeServer server;
  server.responses["http://geo/db.tar.gz"] = {200, "200 OK", lm, ReadFile(Path("db.tar.gz"))};
  server.responses["http://geo/x?suffix=tar"] = {200, "200 OK", lm, ReadFile(Path("db.tar"))};
  server.responses["http://geo/db.mmdb.gz"] = {200, "200 OK", lm, ReadFile(Path("test.mmdb.gz"))};
  server.responses["http://geo/db.mmdb"] = {200, "200 OK", lm, ReadFile(Path("test.mmdb"))};
  server.responses["http://geo/nodb.tar.gz"] = {200, "200 OK", lm, ReadFile(Path("nodb.tar.gz"))};
  // Only the first 100 bytes of the archive are served. The expected error is just "could not ",
  // which leaves open the step that notices the cut.
  server.responses["http://geo/broken.tar.gz"] = {200, "200 OK", lm, ReadFile(Path("db.tar.gz")).substr(0, 100)};
  server.responses["http://geo/junk.mmdb"] = {200, "200 OK", lm, std::string(3000, 'x')};
  server.responses["http://geo/error.mmdb"] = {500, "500 Internal Server Error", "", "oops"};

  struct Case {
    const char* url;
    const char* wantError;  // prefix; empty: success
  };
  const Case cases[] = {
      {"http://geo/db.tar.gz", ""},
      {"http://geo/x?suffix=tar", ""},
      {"http://geo/db.mmdb.gz", ""},
      {"http://geo/db.mmdb", ""},
      {"http://geo/nodb.tar.gz", "did not find GeoIP database in download from http://geo/nodb.tar.gz"},
      {"http://geo/broken.tar.gz", "could not "},
      {"http://geo/junk.mmdb", "could not open GeoIP database"},
      {"http://geo/error.mmdb", "downloading http://geo/error.mmdb returned an error: 500 Internal Server Error"},
      {"http://geo/unreachable", "connection refused"},
  };
  for (const auto& c : cases) {
    // A new lookup for each row starts with no database and no remembered Last-Modified value, so
    // Loaded() speaks for this download alone.
    auto lookup = Lookup::NewLookupFromUrl(logger_, c.url, server.fetcher());
    auto st = RunUpdate(*lookup);
    if (*c.wantError) {
      ASSERT_FALSE(st.ok()) << c.url;
      EXPECT_EQ(st.error().Text().rfind(c.wantError, 0), 0u) << c.url << ": " << st.error().Text();
      EXPECT_FALSE(lookup->Loaded());
      continue;
    }
    ASSERT_TRUE(st.ok()) << c.url << ": " << st.error().Text();
    EXPECT_EQ(*lookup->LookupCountry(asio::ip::make_address("203.0.113.9")), "AU") << c.url;
  }

  // Unchanged downloads keep the loaded database.
  logger_->Clear();
  // Drops the requests of the loop above, so that entries 0 and 1 are the two updates below.
  server.requests.clear();
  auto lookup = Lookup::NewLookupFromUrl(logger_, "http://geo/db.tar.gz", server.fetcher());
  ASSERT_TRUE(RunUpdate(*lookup).ok());
  ASSERT_TRUE(RunUpdate(*lookup).ok());
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_EQ(server.requests[0].second, "");
  // The second request sends back the Last-Modified value of the first answer. The server then
  // replies 304 with an empty body, and the database loaded first stays in use.
  EXPECT_EQ(server.requests[1].second, lm);
  EXPECT_TRUE(logger_->Contains("GeoIP database at http://geo/db.tar.gz has not changed"));
  EXPECT_EQ(Count(logger_->Text(), "GeoIP database from"), 1u);
  EXPECT_EQ(*lookup->LookupCountry(asio::ip::make_address("81.2.69.1")), "GB");

  // A broken download keeps the old database.
  server.responses["http://geo/db.tar.gz"] = {200, "200 OK", "later", "garbage"};
  // "later" differs from the remembered value, so the server sends the body and not a 304, and the
  // garbage really reaches the unpacking.
  EXPECT_FALSE(RunUpdate(*lookup).ok());
  EXPECT_EQ(*lookup->LookupCountry(asio::ip::make_address("81.2.69.1")), "GB");
}

TEST_F(GeoIpTest, RefreshRetriesWithBackoff) {
  FakeServer server;  // knows no URL: every download fails
  auto lookup = Lookup::NewLookupFromUrl(logger_, "http://geo/db.mmdb", server.fetcher());
  asio::io_context io;
  // The first try fails at 0 ms and the second at about 1000 ms. The context ends at 1500 ms,
  // before another wait of a second or more could pass, which gives two requests. run() returns
  // because the refresh loop ends with the context.
  Context ctx = Context::Background().WithTimeout(io.get_executor(), std::chrono::milliseconds(1500));
  asio::co_spawn(io, lookup->RunRefresh(ctx), asio::detached);
  io.run();
  EXPECT_TRUE(logger_->Contains("Could not update GeoIP database, will retry in 1s (connection refused)"))
      << logger_->Text();
  EXPECT_EQ(server.requests.size(), 2u);  // at once, then after one second
}

TEST(GeoIpContinentsTest, Table) {
  EXPECT_EQ(ContinentTableSize(), 249u);
  const std::pair<const char*, const char*> telling[] = {
      {"AD", "EU"}, {"AQ", "AN"}, {"AR", "SA"}, {"AU", "OC"}, {"BR", "SA"}, {"CN", "AS"}, {"CY", "EU"}, {"EG", "AF"},
      {"GE", "AS"}, {"RU", "EU"}, {"TR", "AS"}, {"UM", "OC"}, {"US", "NA"}, {"ZA", "AF"}, {"ZW", "AF"},
  };
  // Comparing whole vectors also checks that each of these countries has exactly one continent.
  for (const auto& [country, continent] : telling) {
    EXPECT_EQ(LookupContinents(country), std::vector<std::string>{continent}) << country;
  }
  EXPECT_TRUE(LookupContinents("XK").empty());
  // The table is matched by exact case, so "us" finds nothing although "US" does; IsValidCountry
  // below ignores case for the special values.
  EXPECT_TRUE(LookupContinents("us").empty());
  EXPECT_FALSE(IsValidCountry("Loopback"));
  EXPECT_FALSE(IsValidCountry("NO-COUNTRY"));
  EXPECT_TRUE(IsValidCountry("DE"));
}

// The space becomes "+" and "&" becomes "%26"; a bare "&" would end the key and start another
// query parameter.
TEST(GeoIpUrlTest, DownloadUrlEscapesKey) {
  EXPECT_EQ(GetGeoIpDownloadUrl("a b&c"),
            "https://download.maxmind.com/app/geoip_download?edition_id=GeoLite2-Country&license_key=a+b%26c"
            "&suffix=tar.gz");
}

}  // namespace
}  // namespace signaling::geoip
