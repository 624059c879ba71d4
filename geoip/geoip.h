#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "config/config.h"
#include "container/ip_list.h"
#include "internal/context.h"
#include "internal/error.h"
#include "log/log.h"

namespace signaling::geoip {

// Special country values; their upper-case spellings are reserved too.
inline constexpr std::string_view kNoCountry = "no-country";
inline constexpr std::string_view kLoopback = "loopback";
inline constexpr std::string_view kUnknownCountry = "unknown-country";

// IsValidCountry is false for the special values in any case.
bool IsValidCountry(std::string_view country);

// LookupContinents returns the continent codes ("AF", "AN", "AS", "EU",
// "NA", "OC", "SA") of an ISO 3166-1 alpha-2 country code; empty for codes
// outside the table.
std::vector<std::string> LookupContinents(std::string_view country);
// Number of countries in the continent table.
size_t ContinentTableSize();

// GetGeoIpDownloadUrl returns the vendor's download URL of the free country
// database for a licence key. The result contains the key: never log it.
std::string GetGeoIpDownloadUrl(std::string_view license);

// HttpResponse is what a download returns.
struct HttpResponse {
  int status = 0;
  std::string statusLine;    // "304 Not Modified"
  std::string lastModified;  // value of the "Last-Modified" header, if any
  std::string body;
};

// Fetcher performs a GET of url, sending ifModifiedSince as
// "If-Modified-Since" when it is not empty.
using Fetcher = std::function<boost::asio::awaitable<Result<HttpResponse>>(
    Context ctx, std::string url, std::string ifModifiedSince)>;

class Database;

// Lookup finds the country of an IP address in a MaxMind DB country
// database, loaded from a file or downloaded. The database is replaced
// atomically on update; lookups take no lock.
class Lookup {
 public:
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  // NewLookupFromFile loads the file at once; a failure is returned.
  static Result<std::shared_ptr<Lookup>> NewLookupFromFile(std::shared_ptr<log::Logger> logger, std::string path);
  // NewLookupFromUrl creates a lookup that downloads its database on
  // Update; nothing is loaded yet. A "file://" URL is read as a file.
  static std::shared_ptr<Lookup> NewLookupFromUrl(std::shared_ptr<log::Logger> logger, std::string url,
                                                  Fetcher fetcher);

  // Update reloads the database from the file (when its modification time
  // changed) or from the URL. Failures keep the old database.
  boost::asio::awaitable<Status> Update(Context ctx);
  // UpdateFile is the file variant of Update, usable without a coroutine.
  Status UpdateFile();

  // LookupCountry returns the ISO code of the address; empty when the
  // database has no country for it.
  Result<std::string> LookupCountry(const boost::asio::ip::address& ip) const;

  // RunRefresh updates the database now and then every interval; a failed
  // update is retried with a backoff from 1 s up to 5 minutes. Ends when
  // ctx ends. Only one refresh runs at a time.
  boost::asio::awaitable<void> RunRefresh(Context ctx, std::chrono::steady_clock::duration interval =
                                                           std::chrono::hours(24));

  bool Loaded() const { return reader_.load() != nullptr; }
  bool IsFile() const { return isFile_; }
  const std::string& Url() const { return url_; }
  void Close();

 private:
  Lookup(std::shared_ptr<log::Logger> logger, std::string url, bool isFile, Fetcher fetcher);
  Status install(std::shared_ptr<Database> db, const std::string& from);
  boost::asio::awaitable<Status> updateUrl(Context ctx);

  std::shared_ptr<log::Logger> logger_;
  std::string url_;  // path for files
  bool isFile_;
  Fetcher fetcher_;
  std::mutex mu_;  // guards the two fields below
  std::string lastModifiedHeader_;
  int64_t lastModifiedTime_ = 0;
  std::atomic<bool> refreshing_{false};
  std::atomic<std::shared_ptr<Database>> reader_;
};

// Overrides map networks to countries; the first network that contains an
// address wins.
using Overrides = std::vector<std::pair<container::IPNetwork, std::string>>;

// AtomicOverrides holds the current overrides; readers take no lock.
class AtomicOverrides {
 public:
  // Store replaces the overrides with a copy; an empty set clears them.
  void Store(Overrides overrides);
  std::shared_ptr<const Overrides> Load() const { return v_.load(); }

 private:
  std::atomic<std::shared_ptr<const Overrides>> v_;
};

// LoadOverrides reads section "geoip-overrides". With skipErrors bad keys
// and values are logged and skipped, else a bad key fails.
Result<Overrides> LoadOverrides(const Context& ctx, const config::Config& config, bool skipErrors);

// LookupClientCountry gives the country of a client address: "no-country"
// for text that is no IP address, an override, "loopback", the database's
// code, or "unknown-country".
std::string LookupClientCountry(log::Logger& logger, const Lookup* lookup, const AtomicOverrides* overrides,
                                std::string_view address);

}  // namespace signaling::geoip
