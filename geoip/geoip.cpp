/*
 * Maps client IP addresses to country codes from a MaxMind database, which a Lookup keeps current
 * from a local file or an HTTP download. Both sources end in Database::OpenData, which yields a
 * shared, read-only handle, and install swaps that handle into reader_ atomically. Lookups take
 * their own reference first, so a refresh can replace the database while they run. mu_ guards the
 * markers that tell whether the source changed, not the database. LookupClientCountry is the
 * outermost query: it puts configured overrides and loopback detection ahead of the database.
 */
#include "async/blocking_pool.h"
#include "geoip/geoip.h"

#include <archive.h>
#include <archive_entry.h>
#include <maxminddb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "async/backoff.h"
#include "async/wait.h"

namespace signaling::geoip {

namespace internal {
// The element type must match the definition in continents.cpp exactly. The bound is unknown here,
// so loops have to use kContinentTableSize.
extern const std::pair<std::string_view, std::string_view> kContinentTable[];
extern const size_t kContinentTableSize;
}  // namespace internal

namespace {

std::string Upper(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 0x7f become where char is signed.
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The size test must come first: with a longer suffix the unsigned subtraction would wrap and
// substr would throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// gmtime_r breaks the time down in UTC, which is why the offset can be literal text in the format.
// Epoch 0 gives "1970-01-01 00:00:00 +0000 UTC".
std::string FormatBuildTime(uint64_t epoch) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  return buf;
}

// Appends to out without clearing it, so callers pass an empty string. After a read error, out may
// hold part of the file.
Status ReadWholeFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error(log::Sprintf("could not open GeoIP database %s", path.c_str()));
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  // fread returns 0 both at end of file and on error; ferror tells them apart and has to be asked
  // before fclose ends the stream.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Error(log::Sprintf("could not read GeoIP database %s", path.c_str()));
  return Ok();
}

}  // namespace

// Database is one open MaxMind DB; closed when the last user lets go.
class Database {
 public:
  ~Database() { MMDB_close(&mmdb_); }

  // path is what gets mapped, while from is the name shown in errors, since path may be a
  // temporary file. If verify fails, dropping db runs the destructor, which closes the mapping.
  static Result<std::shared_ptr<Database>> Open(const std::string& path, const std::string& from) {
    auto db = std::shared_ptr<Database>(new Database());
    int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb_);
    if (status != MMDB_SUCCESS) {
      // MMDB_open cleans up after itself on failure; make the destructor a
      // no-op.
      db->mmdb_ = MMDB_s{};
      return Error(log::Sprintf("could not open GeoIP database %s: %s", from.c_str(), MMDB_strerror(status)));
    }
    if (auto st = db->verify(); !st) return st.error();
    return db;
  }

  // OpenData opens a database held in memory: the reader maps files only,
  // so the data goes through an unlinked temporary file.
  static Result<std::shared_ptr<Database>> OpenData(const std::string& data, const std::string& from) {
    const char* dir = std::getenv("TMPDIR");
    // mkstemp overwrites the six X characters in place, so tmpl names the real file afterwards. An
    // empty TMPDIR counts as unset.
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/geoip-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return Error("could not create temporary file for GeoIP database");
    size_t off = 0;
    bool ok = true;
    while (off < data.size()) {
      // write may accept fewer bytes than asked, so off advances by what was taken and the loop
      // continues from there.
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    // The file must still have its name while Open maps it; once mapped, the pages stay valid
    // after unlink, until MMDB_close. The unlink runs after a failed write or open too, so no file
    // is left behind.
    Result<std::shared_ptr<Database>> r = ok ? Open(tmpl, from) : Result<std::shared_ptr<Database>>(
                                                                      Error("could not write GeoIP database"));
    ::unlink(tmpl.c_str());
    return r;
  }

  std::string Type() const { return mmdb_.metadata.database_type ? mmdb_.metadata.database_type : ""; }
  std::string BuildTime() const { return FormatBuildTime(mmdb_.metadata.build_epoch); }

  // An empty string means the database has no country for the address; an Error means the lookup
  // itself failed. The text is copied because the reader's string points into the mapping and has
  // no terminating zero.
  Result<std::string> Country(boost::asio::ip::address ip) const {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    int status = 0;
    MMDB_lookup_result_s res;
    if (ip.is_v4()) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      auto b = ip.to_v4().to_bytes();
      // to_bytes yields network byte order, which is what sin_addr holds, so the bytes are copied
      // without swapping.
      std::memcpy(&sa.sin_addr, b.data(), 4);
      res = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&sa), &status);
    } else {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      auto b = ip.to_v6().to_bytes();
      std::memcpy(&sa.sin6_addr, b.data(), 16);
      res = MMDB_lookup_sockaddr(&mmdb_, reinterpret_cast<const sockaddr*>(&sa), &status);
    }
    if (status != MMDB_SUCCESS) return Error(MMDB_strerror(status));
    if (!res.found_entry) return std::string();
    MMDB_entry_data_s data{};
    status = MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr);
    // A record without country/iso_code is a normal case, not a failure, and is reported like an
    // address that was not found.
    if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
    if (status != MMDB_SUCCESS) return Error(MMDB_strerror(status));
    if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::string();
    return std::string(data.utf8_string, data.data_size);
  }

 private:
  Database() = default;

  // Rejects metadata the search tree cannot be read with: no nodes, a record size other than 24,
  // 28 or 32 bits, or an IP version other than 4 or 6.
  Status verify() {
    const auto& md = mmdb_.metadata;
    if (md.node_count == 0 || (md.record_size != 24 && md.record_size != 28 && md.record_size != 32) ||
        (md.ip_version != 4 && md.ip_version != 6) || md.database_type == nullptr) {
      return Error("invalid GeoIP database metadata");
    }
    // Reading the whole metadata map walks the data section decoder once.
    MMDB_entry_data_list_s* list = nullptr;
    // The list is freed before the status is looked at, so both outcomes release it; it is still
    // null if nothing was built.
    int status = MMDB_get_metadata_as_entry_data_list(&mmdb_, &list);
    MMDB_free_entry_data_list(list);
    if (status != MMDB_SUCCESS) return Error(log::Sprintf("invalid GeoIP database: %s", MMDB_strerror(status)));
    return Ok();
  }

  MMDB_s mmdb_{};
};

// Rejects just the three reserved markers, ignoring case. It does not check that the code exists:
// "XYZ" passes.
bool IsValidCountry(std::string_view country) {
  std::string u = Upper(country);
  return u != Upper(kNoCountry) && u != Upper(kLoopback) && u != Upper(kUnknownCountry);
}

// Returns one continent or an empty vector. The comparison is case-sensitive, so "DE" gives EU
// while "de" gives nothing.
std::vector<std::string> LookupContinents(std::string_view country) {
  for (size_t i = 0; i < internal::kContinentTableSize; ++i) {
    if (internal::kContinentTable[i].first == country) return {std::string(internal::kContinentTable[i].second)};
  }
  return {};
}

size_t ContinentTableSize() { return internal::kContinentTableSize; }

// The license is escaped as a query value: "a b&c" becomes "a+b%26c". The ending "suffix=tar.gz"
// also matters to updateUrl, which reads the format from the end of the URL.
std::string GetGeoIpDownloadUrl(std::string_view license) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return "https://download.maxmind.com/app/geoip_download?edition_id=GeoLite2-Country&license_key=" +
         boost::urls::encode(license, boost::urls::unreserved_chars, opts) + "&suffix=tar.gz";
}

Lookup::Lookup(std::shared_ptr<log::Logger> logger, std::string url, bool isFile, Fetcher fetcher)
    : logger_(std::move(logger)), url_(std::move(url)), isFile_(isFile), fetcher_(std::move(fetcher)) {}

Lookup::~Lookup() = default;

// Loads the database before returning, so a missing or invalid file fails here and not at the
// first lookup.
Result<std::shared_ptr<Lookup>> Lookup::NewLookupFromFile(std::shared_ptr<log::Logger> logger, std::string path) {
  auto l = std::shared_ptr<Lookup>(new Lookup(std::move(logger), std::move(path), true, {}));
  if (auto st = l->UpdateFile(); !st) return st.error();
  return l;
}

std::shared_ptr<Lookup> Lookup::NewLookupFromUrl(std::shared_ptr<log::Logger> logger, std::string url,
                                                 Fetcher fetcher) {
  constexpr std::string_view kFile = "file://";
  if (url.compare(0, kFile.size(), kFile) == 0) {
    return std::shared_ptr<Lookup>(new Lookup(std::move(logger), url.substr(kFile.size()), true, {}));
  }
  return std::shared_ptr<Lookup>(new Lookup(std::move(logger), std::move(url), false, std::move(fetcher)));
}

// Lookups already running keep their reference and finish; later ones get an error unless another
// update installs a database.
void Lookup::Close() { reader_.store(nullptr); }

Status Lookup::install(std::shared_ptr<Database> db, const std::string& from) {
  // The log line must precede the store, because db is empty once moved from.
  LOGF(*logger_, "Using %s GeoIP database from %s (built on %s)", db->Type().c_str(), from.c_str(),
       db->BuildTime().c_str());
  // The previous database is closed when its last lookup lets go.
  reader_.store(std::move(db));
  return Ok();
}

Status Lookup::UpdateFile() {
  struct stat st {};
  if (::stat(url_.c_str(), &st) != 0) {
    return Error(log::Sprintf("could not stat GeoIP database %s", url_.c_str()));
  }
  // Nanoseconds since the epoch, so two writes within one second can still be told apart. The time
  // is taken before the content is read: if the file changes in between, the older time is
  // recorded and the next call reads it again.
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  {
    std::lock_guard lock(mu_);
    // An unchanged time is enough only while a database is loaded; after Close the same file is
    // read again.
    if (mtime == lastModifiedTime_ && reader_.load() != nullptr) return Ok();
  }
  // The file is copied before it is mapped: a database file rewritten in
  // place must not change (or truncate) the one in use.
  std::string data;
  if (auto st = ReadWholeFile(url_, data); !st) return st;
  auto db = Database::OpenData(data, url_);
  if (!db) return db.error();
  (void)install(std::move(*db), url_);
  std::lock_guard lock(mu_);
  // Recorded only after the install, so a file that failed to load is tried again at the next
  // update.
  lastModifiedTime_ = mtime;
  return Ok();
}

namespace {

// ExtractArchive reads data through libarchive: gzip-compressed when gz,
// as tar when tar (taking the first entry whose name ends in ".mmdb"),
// else raw.
Result<std::string> ExtractArchive(const std::string& data, bool gz, bool tar) {
  struct archive* a = archive_read_new();
  if (gz) archive_read_support_filter_gzip(a);
  if (tar) {
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
  } else {
    archive_read_support_format_raw(a);
  }
  // The message is built before archive_read_free, since the error string belongs to the archive.
  auto fail = [&](const char* what) {
    std::string msg = log::Sprintf("%s: %s", what, archive_error_string(a) ? archive_error_string(a) : "unknown");
    archive_read_free(a);
    return Error(msg);
  };
  if (archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK) {
    return fail(gz ? "could not decompress GeoIP database" : "could not read GeoIP archive");
  }
  std::string out;
  struct archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail("could not read GeoIP archive");
    const char* name = archive_entry_pathname(entry);
    // Entries that do not match are skipped. If the tar has no ".mmdb" entry, the result is an
    // empty string rather than an error, and updateUrl reports that.
    if (tar && (name == nullptr || !EndsWith(name, ".mmdb"))) continue;
    char buf[16384];
    while (true) {
      la_ssize_t n = archive_read_data(a, buf, sizeof(buf));
      if (n < 0) return fail("could not read GeoIP archive");
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    break;
  }
  archive_read_free(a);
  return out;
}

}  // namespace

boost::asio::awaitable<Status> Lookup::updateUrl(Context ctx) {
  if (!fetcher_) co_return Error("no HTTP client to download the GeoIP database");
  std::string ifModifiedSince;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock, which is released before co_await so that it is not held while the
    // coroutine is suspended.
    ifModifiedSince = lastModifiedHeader_;
  }
  auto resp = co_await fetcher_(ctx, url_, ifModifiedSince);
  if (!resp) co_return resp.error();
  if (resp->status == 304) {
    LOGF(*logger_, "GeoIP database at %s has not changed", url_.c_str());
    co_return Ok();
  }
  if (resp->status < 200 || resp->status >= 300) {
    co_return Error(
        log::Sprintf("downloading %s returned an error: %s", url_.c_str(), resp->statusLine.c_str()));
  }
  std::string_view name = url_;
  // Works on the end of the URL: "...&suffix=tar.gz" sets gz, leaves "...&suffix=tar" and so
  // matches "=tar". A URL with neither ending is taken as the bare database.
  bool gz = EndsWith(name, ".gz");
  if (gz) name.remove_suffix(3);
  bool tar = EndsWith(name, ".tar") || EndsWith(name, "=tar");
  // Decompressing and opening the database are blocking work: they run on
  // the blocking pool, not on the loop.
  auto opened = co_await async::BlockingPool::Default().Run(
      [body = std::move(resp->body), gz, tar, url = url_]() mutable -> Result<std::shared_ptr<Database>> {
        std::string data;
        if (gz || tar) {
          auto extracted = ExtractArchive(body, gz, tar);
          if (!extracted) return extracted.error();
          data = std::move(*extracted);
        } else {
          data = std::move(body);
        }
        if (data.empty()) return Error(log::Sprintf("did not find GeoIP database in download from %s", url.c_str()));
        auto db = Database::OpenData(data, url);
        if (!db) return db.error();
        return std::shared_ptr<Database>(std::move(*db));
      });
  if (!opened.ok()) co_return opened.error();
  (void)install(std::move(*opened), url_);
  std::lock_guard lock(mu_);
  // Stored after the install, so a download that could not be opened is not answered with 304 next
  // time.
  lastModifiedHeader_ = resp->lastModified;
  co_return Ok();
}

boost::asio::awaitable<Status> Lookup::Update(Context ctx) {
  // The lambda holds a bare this, so the Lookup must stay alive until the pool has run it.
  if (isFile_) co_return co_await async::BlockingPool::Default().Run([this] { return UpdateFile(); });
  co_return co_await updateUrl(std::move(ctx));
}

Result<std::string> Lookup::LookupCountry(const boost::asio::ip::address& ip) const {
  // This reference keeps the database open for the whole call, even if an update or Close replaces
  // it meanwhile.
  auto db = reader_.load();
  if (!db) return Error("GeoIP database not initialized");
  return db->Country(ip);
}

boost::asio::awaitable<void> Lookup::RunRefresh(Context ctx, std::chrono::steady_clock::duration interval) {
  // Lets one refresh loop run per Lookup; a second call returns at once. The flag is cleared at
  // the end, so a later call can start again.
  if (refreshing_.exchange(true)) co_return;
  async::Backoff backoff(std::chrono::seconds(1), std::chrono::minutes(5));
  while (!ctx.Done()) {
    auto st = co_await Update(ctx);
    // Checked again here so that an update cut short by cancellation is not logged as a failure.
    if (ctx.Done()) break;
    if (!st) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(backoff.NextWait());
      // Whole seconds are printed as seconds: 2000 ms gives "2s", 1500 ms gives "1500ms".
      std::string waitText = wait.count() % 1000 == 0 ? log::Sprintf("%llds", static_cast<long long>(wait.count() / 1000))
                                                      : log::Sprintf("%lldms", static_cast<long long>(wait.count()));
      LOGF(*logger_, "Could not update GeoIP database, will retry in %s (%s)", waitText.c_str(),
           st.error().c_str());
      co_await backoff.Wait(ctx);
      continue;
    }
    backoff.Reset();
    (void)co_await async::Sleep(ctx, interval);
  }
  refreshing_.store(false);
}

void AtomicOverrides::Store(Overrides overrides) {
  // An empty list is stored as null, which lets readers skip the scan with one test. Otherwise a
  // new immutable list is published, and readers holding the old one are not disturbed.
  if (overrides.empty()) {
    v_.store(nullptr);
  } else {
    v_.store(std::make_shared<const Overrides>(std::move(overrides)));
  }
}

namespace {

container::IPNetwork NetworkOf(const boost::asio::ip::address& ip, int prefix) {
  container::IPNetwork n;
  if (ip.is_v4()) {
    n.v4 = true;
    auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), n.bytes.begin());
  } else {
    n.v4 = false;
    auto b = ip.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), n.bytes.begin());
  }
  n.prefix = prefix;
  // Clear the host bits.
  int total = n.v4 ? 32 : 128;
  for (int bit = prefix; bit < total; ++bit) n.bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  return n;
}

}  // namespace

// skipErrors decides whether a malformed address or CIDR key ends the load or is logged and
// skipped. An empty or reserved country is skipped in both modes.
Result<Overrides> LoadOverrides(const Context& ctx, const config::Config& config, bool skipErrors) {
  auto& logger = ctx.Logger();
  auto options = config::GetStringOptions(config, "geoip-overrides", skipErrors);
  if (!options) return options.error();
  Overrides result;
  for (const auto& [key, rawValue] : *options) {
    container::IPNetwork network;
    if (key.find('/') == std::string::npos) {
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address(key, ec);
      if (ec) {
        if (!skipErrors) return Error(log::Sprintf("could not parse IP %s", key.c_str()));
        LOGF(logger, "could not parse IP %s, skipping", key.c_str());
        continue;
      }
      if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
        ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
      }
      network = NetworkOf(ip, ip.is_v4() ? 32 : 128);
    } else {
      auto slash = key.find('/');
      boost::system::error_code ec;
      auto ip = boost::asio::ip::make_address(key.substr(0, slash), ec);
      int prefix = -1;
      std::string bits = key.substr(slash + 1);
      if (!ec) {
        // At most three digits keeps stoi from throwing. "-1" fails the digit test, while "999"
        // passes it and is caught by the range check.
        if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), ::isdigit)) {
          ec = boost::asio::error::invalid_argument;
        } else {
          prefix = std::stoi(bits);
          if (prefix > (ip.is_v4() ? 32 : 128)) ec = boost::asio::error::invalid_argument;
        }
      }
      if (ec) {
        if (!skipErrors) {
          return Error::Wrap(log::Sprintf("could not parse CIDR %s: ", key.c_str()),
                             Error("invalid CIDR address: " + key));
        }
        LOGF(logger, "could not parse CIDR %s (%s), skipping", key.c_str(), ("invalid CIDR address: " + key).c_str());
        continue;
      }
      network = NetworkOf(ip, prefix);
    }
    // " de " becomes "DE", the case LookupContinents needs.
    std::string value = Upper(Trim(rawValue));
    if (value.empty()) {
      LOGF(logger, "IP %s doesn't have a country assigned, skipping", key.c_str());
      continue;
    }
    if (!IsValidCountry(value)) {
      LOGF(logger, "Country %s for IP %s is invalid, skipping", value.c_str(), key.c_str());
      continue;
    }
    LOGF(logger, "Using country %s for %s", value.c_str(), network.String().c_str());
    result.emplace_back(network, std::move(value));
  }
  return result;
}

std::string LookupClientCountry(log::Logger& logger, const Lookup* lookup, const AtomicOverrides* overrides,
                                std::string_view address) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) return std::string(kNoCountry);
  if (overrides != nullptr) {
    if (auto ov = overrides->Load()) {
      // The first entry that contains the address wins, in list order; prefix lengths are not
      // compared.
      for (const auto& [network, country] : *ov) {
        if (network.Contains(ip)) return country;
      }
    }
  }
  if (ip.is_loopback() || (ip.is_v6() && ip.to_v6().is_v4_mapped() &&
                           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6()).is_loopback())) {
    return std::string(kLoopback);
  }
  if (lookup == nullptr || !lookup->Loaded()) return std::string(kUnknownCountry);
  auto country = lookup->LookupCountry(ip);
  if (!country) {
    LOGF(logger, "Could not lookup country for %s: %s", std::string(address).c_str(), country.error().c_str());
    return std::string(kUnknownCountry);
  }
  if (country->empty()) return std::string(kUnknownCountry);
  return *country;
}

}  // namespace signaling::geoip
