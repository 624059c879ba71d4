/*
 * Resolves backend URLs through a replaceable store. Text is parsed, then canonicalised, then
 * looked up, and the allow check and the secret lookup both go through that same path, so they
 * agree on which backend a URL belongs to.
 */
#include "backend/configuration.h"

#include <boost/url/parse.hpp>

#include "internal/url.h"

namespace signaling::backend {

Result<boost::urls::url> ParseUrl(std::string_view text) {
  // parse_uri requires a scheme, so "/path" fails. Its result is a view into text; the url
  // returned below owns its copy.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error(log::Sprintf("parse %s: %s", log::Quote(text).c_str(), parsed.error().message().c_str()));
  return boost::urls::url(*parsed);
}

Result<std::shared_ptr<BackendConfiguration>> BackendConfiguration::Create(
    boost::asio::any_io_executor executor, const Context& ctx, const config::Config& config,
    std::shared_ptr<etcd::Client> etcdClient, std::shared_ptr<BackendStorageStats> stats) {
  auto storage = NewBackendStorage(std::move(executor), ctx, config, std::move(etcdClient),
                                   std::move(stats));
  if (!storage) return storage.error();
  return std::make_shared<BackendConfiguration>(*storage);
}

BackendPtr BackendConfiguration::GetBackend(boost::urls::url& url) {
  // Changes the caller's url, which afterwards holds the form used for the lookup.
  CanonicalizeUrl(url);
  return storage_->GetBackend(url);
}

BackendPtr BackendConfiguration::GetBackend(std::string_view text) {
  auto url = ParseUrl(text);
  if (!url) return nullptr;
  return GetBackend(*url);
}

bool BackendConfiguration::IsUrlAllowed(std::string_view url) { return !url.empty() && GetBackend(url) != nullptr; }

std::string BackendConfiguration::GetSecret(std::string_view url) {
  auto b = GetBackend(url);
  // An unknown or unparsable URL gives an empty string, not an error.
  return b ? b->Secret() : std::string();
}

}  // namespace signaling::backend
