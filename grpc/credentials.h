#pragma once

// Transport credentials of the gRPC server and clients from section
// [grpc]. The server uses "servercertificate" / "serverkey" and the CA
// "clientca" (which makes it require and verify client certificates), the
// clients "clientcertificate" / "clientkey" and the CA "serverca". With a
// certificate and key, or a CA, or both, the transport is TLS; with
// neither it is unencrypted (and a warning says so). Certificate, key and
// CA files are watched: a renewed file is used for the next connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "config/config.h"
#include "internal/error.h"
#include "log/log.h"
#include "security/certificate_reloader.h"

// After the headers above: gRPC's abseil brings thread-safety macros of its
// own, which internal/mutex.h defines alike.
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

namespace signaling::grpc {

// The files of one side.
struct TlsFiles {
  std::string certificate;
  std::string key;
  std::string ca;
};
// ReadTlsFiles reads "<prefix>certificate" and "<prefix>key" and the CA of
// the other side ("clientca" for the server, "serverca" for clients).
TlsFiles ReadServerTlsFiles(const config::Config& config);
TlsFiles ReadClientTlsFiles(const config::Config& config);

// Reloadable material shared by both sides.
class TlsMaterial {
 public:
  // Create loads the files (blocking: call it at start-up or from blocking
  // work). kind is "server" or "client" for the error text.
  static Result<std::shared_ptr<TlsMaterial>> Create(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<log::Logger> logger, const TlsFiles& files,
                                                     const char* kind);
  ~TlsMaterial();

  bool Secure() const { return certificate_ || pool_; }
  // Changes whenever a reloader installed new material.
  uint64_t Generation() const;
  std::shared_ptr<const security::KeyPair> KeyPair() const;
  std::shared_ptr<const security::CertPool> Pool() const;
  void Close();

 private:
  TlsMaterial() = default;
  std::shared_ptr<security::CertificateReloader> certificate_;
  std::shared_ptr<security::CertPoolReloader> pool_;
};

// ServerCredentials are the server's; for TLS, every new connection's
// handshake uses the material current at that moment.
class ServerCredentials {
 public:
  static Result<std::shared_ptr<ServerCredentials>> Create(boost::asio::any_io_executor executor,
                                                           std::shared_ptr<log::Logger> logger, const TlsFiles& files);
  ~ServerCredentials();

  bool Secure() const { return material_ && material_->Secure(); }
  std::shared_ptr<::grpc::ServerCredentials> Get() const { return credentials_; }
  // Close stops watching the files; the credentials keep their material.
  void Close();

 private:
  ServerCredentials() = default;
  std::shared_ptr<TlsMaterial> material_;
  std::shared_ptr<::grpc::ServerCredentials> credentials_;
};

// ClientCredentials are those of the clients; a channel made with Current
// keeps its material, and Generation tells when a new channel would get
// newer material.
class ClientCredentials {
 public:
  static Result<std::shared_ptr<ClientCredentials>> Create(boost::asio::any_io_executor executor,
                                                           std::shared_ptr<log::Logger> logger, const TlsFiles& files);
  ~ClientCredentials();

  bool Secure() const { return material_ && material_->Secure(); }
  uint64_t Generation() const { return material_ ? material_->Generation() : 0; }
  // The credentials for a new channel and the generation of their material.
  std::pair<std::shared_ptr<::grpc::ChannelCredentials>, uint64_t> Current() const;
  void Close();

 private:
  ClientCredentials() = default;
  std::shared_ptr<TlsMaterial> material_;
};

}  // namespace signaling::grpc
