/*
 * Turns the configured certificate, key and CA files into gRPC credentials that follow later
 * changes of those files. TlsMaterial owns the file reloaders and sums their counters into a
 * generation, which tells both sides that something changed. The server side gives gRPC a callback
 * that supplies a fresh certificate config once the generation has moved; the client side builds
 * new channel credentials on request and returns the generation with them. Closing either side
 * closes the reloaders behind it.
 */
#include "grpc/credentials.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/security/auth_metadata_processor.h>

namespace signaling::grpc {

namespace {

// An option that is missing or cannot be read becomes an empty string, which TlsMaterial::Create
// takes as not configured.
std::string Option(const config::Config& config, std::string_view name) {
  auto value = config::GetStringOptionWithEnv(config, "grpc", name);
  return value.ok() ? *value : std::string();
}

// The server's TLS: gRPC asks for the current material on every new
// connection (its certificate config fetcher) and is told when it changed.
class ReloadingServerCredentials final : public ::grpc::ServerCredentials {
 public:
  explicit ReloadingServerCredentials(std::shared_ptr<TlsMaterial> material) : material_(std::move(material)) {
    // Whether client certificates are demanded is decided here, from the CA present at
    // construction; a later reload changes the roots but not this mode.
    auto request = material_->Pool() ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                     : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE;
    // gRPC keeps a plain pointer to this object for the callback, so the object must outlive the
    // handshakes that may still ask for a config.
    auto* options = grpc_ssl_server_credentials_create_options_using_config_fetcher(request, &Fetch, this);
    credentials_ = grpc_ssl_server_credentials_create_with_options(options);
  }
  ~ReloadingServerCredentials() override {
    if (credentials_) grpc_server_credentials_release(credentials_);
  }
  void SetAuthMetadataProcessor(const std::shared_ptr<::grpc::AuthMetadataProcessor>&) override {}
  bool Valid() const { return credentials_ != nullptr; }

 private:
  int AddPortToServer(const std::string& addr, grpc_server* server) override {
    return grpc_server_add_http2_port(server, addr.c_str(), credentials_);
  }

  // Runs on gRPC's threads for each new connection; it only reads the
  // current material.
  static grpc_ssl_certificate_config_reload_status Fetch(void* user, grpc_ssl_server_certificate_config** config) {
    auto* self = static_cast<ReloadingServerCredentials*>(user);
    // Read before the key pair and the pool: if a reload lands in between, the older number is
    // stored with newer material and the next connection merely fetches again. The other order
    // could record a generation whose material was not fetched.
    const uint64_t generation = self->material_->Generation();
    // The flag is needed because a generation of 0 would equal the initial generation_, and the
    // first connection must get a config regardless.
    if (self->fetched_.load() && self->generation_.load() == generation) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_UNCHANGED;
    auto pair = self->material_->KeyPair();
    auto pool = self->material_->Pool();
    if (!pair) return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_FAIL;
    // pem only borrows the strings of pair, so pair has to stay in scope until the config is
    // created.
    grpc_ssl_pem_key_cert_pair pem{pair->privateKey.c_str(), pair->certificateChain.c_str()};
    // gRPC insists on a root set in a fetched config even when client
    // certificates are not asked for (and so never verified against it):
    // without a client CA, the server's own chain stands in.
    const std::string& roots = pool ? pool->pem : pair->certificateChain;
    *config = grpc_ssl_server_certificate_config_create(roots.c_str(), &pem, 1);
    self->generation_.store(generation);
    self->fetched_.store(true);
    return GRPC_SSL_CERTIFICATE_CONFIG_RELOAD_NEW;
  }

  std::shared_ptr<TlsMaterial> material_;
  grpc_server_credentials* credentials_ = nullptr;
  std::atomic<bool> fetched_{false};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace

TlsFiles ReadServerTlsFiles(const config::Config& config) {
  return {Option(config, "servercertificate"), Option(config, "serverkey"), Option(config, "clientca")};
}

TlsFiles ReadClientTlsFiles(const config::Config& config) {
  return {Option(config, "clientcertificate"), Option(config, "clientkey"), Option(config, "serverca")};
}

Result<std::shared_ptr<TlsMaterial>> TlsMaterial::Create(boost::asio::any_io_executor executor,
                                                         std::shared_ptr<log::Logger> logger, const TlsFiles& files,
                                                         const char* kind) {
  std::shared_ptr<TlsMaterial> material(new TlsMaterial());
  // A certificate without a key, or a key without a certificate, creates no reloader, and KeyPair
  // then returns null.
  if (!files.certificate.empty() && !files.key.empty()) {
    auto reloader = security::CertificateReloader::Create(executor, logger, files.certificate, files.key);
    if (!reloader) {
      return Error::Wrap(std::string("invalid GRPC ") + kind + " certificate / key in " + files.certificate + " / " +
                             files.key + ": ",
                         reloader.error());
    }
    material->certificate_ = *reloader;
  }
  if (!files.ca.empty()) {
    auto reloader = security::CertPoolReloader::Create(executor, logger, files.ca);
    if (!reloader) {
      material->Close();
      return reloader.error();
    }
    material->pool_ = *reloader;
  }
  return material;
}

TlsMaterial::~TlsMaterial() { Close(); }

void TlsMaterial::Close() {
  if (certificate_) certificate_->Close();
  if (pool_) pool_->Close();
}

// A reloader that is not configured counts as 0. With counters 2 and 1 the generation is 3, and
// one more CA reload makes it 4.
uint64_t TlsMaterial::Generation() const {
  // Both counters only grow, so their sum changes with either.
  return (certificate_ ? certificate_->GetReloadCounter() : 0) + (pool_ ? pool_->GetReloadCounter() : 0);
}

std::shared_ptr<const security::KeyPair> TlsMaterial::KeyPair() const {
  return certificate_ ? certificate_->GetCertificate() : nullptr;
}

std::shared_ptr<const security::CertPool> TlsMaterial::Pool() const {
  return pool_ ? pool_->GetCertPool() : nullptr;
}

Result<std::shared_ptr<ServerCredentials>> ServerCredentials::Create(boost::asio::any_io_executor executor,
                                                                     std::shared_ptr<log::Logger> logger,
                                                                     const TlsFiles& files) {
  std::shared_ptr<ServerCredentials> creds(new ServerCredentials());
  auto material = TlsMaterial::Create(executor, logger, files, "server");
  if (!material) return material.error();
  creds->material_ = *material;
  if (!creds->material_->Secure()) {
    LOGF(*logger, "WARNING: No GRPC server certificate and/or key configured, running unencrypted");
    creds->credentials_ = ::grpc::InsecureServerCredentials();
    return creds;
  }
  // Secure also holds with a CA alone, but the TLS server needs a certificate of its own for the
  // handshake.
  if (!creds->material_->KeyPair()) {
    creds->Close();
    return Error("a GRPC server certificate and key are needed for TLS (\"servercertificate\", \"serverkey\")");
  }
  auto tls = std::make_shared<ReloadingServerCredentials>(creds->material_);
  if (!tls->Valid()) {
    creds->Close();
    return Error("could not create GRPC server credentials");
  }
  creds->credentials_ = std::move(tls);
  return creds;
}

ServerCredentials::~ServerCredentials() { Close(); }

void ServerCredentials::Close() {
  if (material_) material_->Close();
}

Result<std::shared_ptr<ClientCredentials>> ClientCredentials::Create(boost::asio::any_io_executor executor,
                                                                     std::shared_ptr<log::Logger> logger,
                                                                     const TlsFiles& files) {
  std::shared_ptr<ClientCredentials> creds(new ClientCredentials());
  auto material = TlsMaterial::Create(executor, logger, files, "client");
  if (!material) return material.error();
  creds->material_ = *material;
  // A CA alone or a key pair alone is enough here: Current fills in just the parts that exist.
  if (!creds->material_->Secure()) LOGF(*logger, "WARNING: No GRPC CA configured, expecting unencrypted connections");
  return creds;
}

ClientCredentials::~ClientCredentials() { Close(); }

void ClientCredentials::Close() {
  if (material_) material_->Close();
}

std::pair<std::shared_ptr<::grpc::ChannelCredentials>, uint64_t> ClientCredentials::Current() const {
  if (!Secure()) return {::grpc::InsecureChannelCredentials(), 0};
  // As in Fetch, the generation is read first, so the returned number can lag behind the material
  // but not run ahead of it. A caller comparing it may replace a channel once too often, but does
  // not miss a change.
  const uint64_t generation = material_->Generation();
  ::grpc::SslCredentialsOptions options;
  // Without a CA the roots stay empty and gRPC falls back to its default root certificates.
  if (auto pool = material_->Pool()) options.pem_root_certs = pool->pem;
  if (auto pair = material_->KeyPair()) {
    options.pem_private_key = pair->privateKey;
    options.pem_cert_chain = pair->certificateChain;
  }
  return {::grpc::SslCredentials(options), generation};
}

}  // namespace signaling::grpc
