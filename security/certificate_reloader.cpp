/*
 * Loads PEM certificates, keys and CA bundles with OpenSSL and replaces them when their files
 * change. Create loads once on the calling thread and then sets up the file watchers, whose
 * callbacks lead to changed(). That starts reload() on the serial executor, one run at a time; it
 * loads on the blocking pool and publishes a new immutable object through an atomic shared
 * pointer. Both reloaders follow the same pattern, so a change to the control flow of one usually
 * belongs in the other too.
 */
#include "security/certificate_reloader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "async/blocking_pool.h"
#include "async/loops.h"

namespace signaling::security {

namespace asio = boost::asio;

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  // An empty file is no error here. It yields an empty string, which the callers then reject
  // because it holds no PEM data.
  ss << in.rdbuf();
  if (in.bad()) return Error("read " + path + ": " + std::strerror(errno));
  return ss.str();
}

// These deleters let unique_ptr own the OpenSSL objects, so the early returns below free them as
// well.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// The BIO reads from the string's own memory and makes no copy, so the string must outlive it and
// stay unchanged.
BioPtr MemoryBio(const std::string& data) { return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Every certificate of a PEM text, in order.
std::vector<X509Ptr> ReadCertificates(const std::string& pem) {
  std::vector<X509Ptr> out;
  auto bio = MemoryBio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(cert);
  // OpenSSL keeps its errors in a queue per thread. An entry left here could be taken for the
  // failure of a later, unrelated call on the same thread.
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

// Writes just the parsed certificates, so other text in the input, such as notes between the
// blocks, does not get into the result.
std::string WritePem(const std::vector<X509Ptr>& certs) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  for (const auto& cert : certs) PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The data pointer refers to the BIO's buffer, so the bytes are copied before the BIO is freed
  // on return.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto cert = ReadFile(certFile);
  if (!cert) return cert.error();
  auto key = ReadFile(keyFile);
  if (!key) return key.error();
  auto chain = ReadCertificates(*cert);
  if (chain.empty()) return Error("tls: failed to find any PEM data in certificate input");
  auto keyBio = MemoryBio(*key);
  KeyPtr pkey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!pkey) return Error("tls: failed to find any PEM data in key input");
  // The key is checked against the first certificate only, so the file must begin with the
  // server's own certificate and not with an intermediate. The check also catches a replacement
  // that is half done: with a new certificate and the old key the load fails, and the next change
  // gets another try.
  if (X509_check_private_key(chain.front().get(), pkey.get()) != 1) {
    ERR_clear_error();
    return Error("tls: private key does not match public key");
  }
  // The chain is written anew from what was parsed, while the key text is kept as it was read.
  return KeyPair{WritePem(chain), std::move(*key)};
}

Result<CertPool> ParseCertPool(const std::string& pem) {
  auto certs = ReadCertificates(pem);
  if (certs.empty()) return Error("no certificates found");
  // The count is that of the parsed certificates: a bundle of three gives 3.
  return CertPool{WritePem(certs), certs.size()};
}

Result<CertPool> LoadCertPool(const std::string& certFile) {
  auto pem = ReadFile(certFile);
  if (!pem) return pem.error();
  return ParseCertPool(*pem);
}

// --------------------------------------------------------------------------

Result<std::shared_ptr<CertificateReloader>> CertificateReloader::Create(asio::any_io_executor executor,
                                                                         std::shared_ptr<log::Logger> logger,
                                                                         std::string certFile, std::string keyFile) {
  auto pair = LoadKeyPair(certFile, keyFile);
  if (!pair) return Error::Wrap("could not load certificate / key: ", pair.error());
  // The constructor is private, so make_shared cannot be used. The serial executor runs changed()
  // and the steps of reload() one after another, which is why their flags need no lock.
  std::shared_ptr<CertificateReloader> reloader(new CertificateReloader(
      async::SerialExecutor(executor), std::move(logger), std::move(certFile), std::move(keyFile), std::move(*pair)));
  // The reloader owns the watchers and the watchers hold this callback. A shared pointer in it
  // would close a cycle, and the reloader would never be destroyed.
  std::weak_ptr<CertificateReloader> weak = reloader;
  auto onChange = [weak](const std::string&) {
    if (auto self = weak.lock()) self->changed();
  };
  auto certWatcher = FileWatcher::Create(reloader->executor_, reloader->logger_, reloader->certFile_, onChange);
  if (!certWatcher) return certWatcher.error();
  reloader->certWatcher_ = *certWatcher;
  auto keyWatcher = FileWatcher::Create(reloader->executor_, reloader->logger_, reloader->keyFile_, onChange);
  if (!keyWatcher) {
    // The certificate watcher already runs at this point and is stopped before the error is
    // returned.
    reloader->Close();
    return keyWatcher.error();
  }
  reloader->keyWatcher_ = *keyWatcher;
  return reloader;
}

// The task group is given the member logger_, because the parameter has been moved from by then.
// This relies on logger_ being declared before tasks_.
CertificateReloader::CertificateReloader(asio::any_io_executor executor, std::shared_ptr<log::Logger> logger,
                                         std::string certFile, std::string keyFile, KeyPair pair)
    : executor_(std::move(executor)),
      logger_(std::move(logger)),
      certFile_(std::move(certFile)),
      keyFile_(std::move(keyFile)),
      tasks_(async::TaskGroup::Create(logger_, "certificate reloader")),
      certificate_(std::make_shared<const KeyPair>(std::move(pair))) {}

CertificateReloader::~CertificateReloader() { Close(); }

// The task group is stopped before the watchers. Either watcher can still be null, since the
// destructor also runs when Create fails halfway.
void CertificateReloader::Close() {
  tasks_->Stop();
  if (certWatcher_) certWatcher_->Close();
  if (keyWatcher_) keyWatcher_->Close();
}

void CertificateReloader::changed() {
  ASSERT_OWNER(executor_);
  // Changes during a load are merged: five of them lead to one more load, not five. Replacing the
  // certificate and then the key typically starts a load with the first change and repeats it for
  // the second.
  if (reloading_) {
    again_ = true;
    return;
  }
  reloading_ = true;
  // If the task does not start, reload() never gets to reset the flag. Left set, it would make
  // each later change just mark again_ and load nothing.
  if (!tasks_->SpawnMember(executor_, shared_from_this(), &CertificateReloader::reload)) reloading_ = false;
}

asio::awaitable<void> CertificateReloader::reload() {
  do {
    // Must be reset before the load. A change that comes in while the load is awaited sets it
    // again, and the loop condition then sees it; a reset afterwards would lose that change.
    again_ = false;
    LOGF(*logger_, "reloading certificate from %s with %s", certFile_.c_str(), keyFile_.c_str());
    auto pair = co_await async::BlockingPool::Default().Run(
        [cert = certFile_, key = keyFile_]() noexcept { return LoadKeyPair(cert, key); });
    if (!pair) {
      LOGF(*logger_, "could not load certificate / key: %s", pair.error().c_str());
    } else {
      // The pair is replaced as a whole, so a reader never sees a new certificate with an old key.
      // A handshake that holds the former pair keeps it alive until it is done.
      certificate_.store(std::make_shared<const KeyPair>(std::move(*pair)));
      // Counted after the store, so whoever sees the new count also gets the new pair.
      reloadCounter_.fetch_add(1);
    }
  } while (again_);
  // Nothing is awaited between the last look at again_ and this line, so on the serial executor no
  // change can slip in between and be missed.
  reloading_ = false;
}

// --------------------------------------------------------------------------

Result<std::shared_ptr<CertPoolReloader>> CertPoolReloader::Create(asio::any_io_executor executor,
                                                                   std::shared_ptr<log::Logger> logger,
                                                                   std::string certFile) {
  // The first load has to succeed. Later failures in reload() are just logged, but here there is
  // no earlier pool to fall back on.
  auto pool = LoadCertPool(certFile);
  if (!pool) return Error::Wrap("invalid CA in " + certFile + ": ", pool.error());
  std::shared_ptr<CertPoolReloader> reloader(new CertPoolReloader(async::SerialExecutor(executor), std::move(logger),
                                                                  std::move(certFile), std::move(*pool)));
  // Weak for the same reason as in CertificateReloader: the watcher's callback must not keep its
  // owner alive.
  std::weak_ptr<CertPoolReloader> weak = reloader;
  auto watcher = FileWatcher::Create(reloader->executor_, reloader->logger_, reloader->certFile_,
                                     [weak](const std::string&) {
                                       if (auto self = weak.lock()) self->changed();
                                     });
  if (!watcher) return watcher.error();
  reloader->watcher_ = *watcher;
  return reloader;
}

CertPoolReloader::CertPoolReloader(asio::any_io_executor executor, std::shared_ptr<log::Logger> logger,
                                   std::string certFile, CertPool pool)
    : executor_(std::move(executor)),
      logger_(std::move(logger)),
      certFile_(std::move(certFile)),
      tasks_(async::TaskGroup::Create(logger_, "certificate pool reloader")),
      pool_(std::make_shared<const CertPool>(std::move(pool))) {}

CertPoolReloader::~CertPoolReloader() { Close(); }

void CertPoolReloader::Close() {
  tasks_->Stop();
  if (watcher_) watcher_->Close();
}

// Works like CertificateReloader::changed: one load at a time, and changes that arrive meanwhile
// add a single further round.
void CertPoolReloader::changed() {
  ASSERT_OWNER(executor_);
  if (reloading_) {
    again_ = true;
    return;
  }
  reloading_ = true;
  if (!tasks_->SpawnMember(executor_, shared_from_this(), &CertPoolReloader::reload)) reloading_ = false;
}

asio::awaitable<void> CertPoolReloader::reload() {
  do {
    again_ = false;
    LOGF(*logger_, "reloading certificate pool from %s", certFile_.c_str());
    auto pool = co_await async::BlockingPool::Default().Run([file = certFile_]() noexcept { return LoadCertPool(file); });
    if (!pool) {
      LOGF(*logger_, "could not load certificate pool: %s", pool.error().c_str());
    } else {
      // Readers that already hold the former pool go on using it; the next GetCertPool returns
      // this one.
      pool_.store(std::make_shared<const CertPool>(std::move(*pool)));
      reloadCounter_.fetch_add(1);
    }
  } while (again_);
  reloading_ = false;
}

}  // namespace signaling::security
