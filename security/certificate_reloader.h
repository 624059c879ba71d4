#pragma once

// Certificates, keys and CA bundles that are replaced on disk while the
// program runs. Each reloader watches its files (FileWatcher) and installs
// the new material when it loads; a file that cannot be read or does not
// parse (for example while it is half written) leaves the current material
// in place and is logged. Handshakes read the current material atomically
// and never wait for a reload. Loading runs on the blocking pool.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_group.h"
#include "internal/error.h"
#include "log/log.h"
#include "security/file_watcher.h"

namespace signaling::security {

// KeyPair is a PEM certificate chain and the PEM private key that belongs
// to its first certificate.
struct KeyPair {
  std::string certificateChain;
  std::string privateKey;
};

// LoadKeyPair reads and checks a certificate and key pair (blocking).
Result<KeyPair> LoadKeyPair(const std::string& certFile, const std::string& keyFile);

// CertPool is a set of trusted CA certificates, as PEM.
struct CertPool {
  std::string pem;
  size_t count = 0;
};

// ParseCertPool keeps every certificate of a PEM bundle; an error when
// there is none.
Result<CertPool> ParseCertPool(const std::string& pem);
// LoadCertPool reads a PEM bundle (blocking).
Result<CertPool> LoadCertPool(const std::string& certFile);

class CertificateReloader : public std::enable_shared_from_this<CertificateReloader> {
 public:
  // Create loads the pair ("could not load certificate / key: ...") and
  // watches both files. It reads the files on the calling thread: call it
  // at start-up or from blocking work.
  static Result<std::shared_ptr<CertificateReloader>> Create(boost::asio::any_io_executor executor,
                                                             std::shared_ptr<log::Logger> logger,
                                                             std::string certFile, std::string keyFile);
  ~CertificateReloader();

  // The current pair, for a server handshake and for a client handshake.
  std::shared_ptr<const KeyPair> GetCertificate() const { return certificate_.load(); }
  std::shared_ptr<const KeyPair> GetClientCertificate() const { return certificate_.load(); }
  // Incremented on every reload that installed a new pair.
  uint64_t GetReloadCounter() const { return reloadCounter_.load(); }
  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }

  // Close stops watching (any thread).
  void Close();

 private:
  CertificateReloader(boost::asio::any_io_executor executor, std::shared_ptr<log::Logger> logger,
                      std::string certFile, std::string keyFile, KeyPair pair);
  void changed();
  boost::asio::awaitable<void> reload();

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string certFile_;
  const std::string keyFile_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::shared_ptr<FileWatcher> certWatcher_;
  std::shared_ptr<FileWatcher> keyWatcher_;
  std::atomic<std::shared_ptr<const KeyPair>> certificate_;
  std::atomic<uint64_t> reloadCounter_{0};
  // The executor's: a change that arrives while a reload runs makes it
  // load once more.
  bool reloading_ = false;
  bool again_ = false;
};

class CertPoolReloader : public std::enable_shared_from_this<CertPoolReloader> {
 public:
  // Create reads the bundle ("invalid CA in <file>: ...") and watches it.
  // It reads the file on the calling thread, like CertificateReloader.
  static Result<std::shared_ptr<CertPoolReloader>> Create(boost::asio::any_io_executor executor,
                                                          std::shared_ptr<log::Logger> logger, std::string certFile);
  ~CertPoolReloader();

  std::shared_ptr<const CertPool> GetCertPool() const { return pool_.load(); }
  uint64_t GetReloadCounter() const { return reloadCounter_.load(); }
  const std::string& CertFile() const { return certFile_; }

  void Close();

 private:
  CertPoolReloader(boost::asio::any_io_executor executor, std::shared_ptr<log::Logger> logger, std::string certFile,
                   CertPool pool);
  void changed();
  boost::asio::awaitable<void> reload();

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string certFile_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::shared_ptr<FileWatcher> watcher_;
  std::atomic<std::shared_ptr<const CertPool>> pool_;
  std::atomic<uint64_t> reloadCounter_{0};
  bool reloading_ = false;
  bool again_ = false;
};

}  // namespace signaling::security
