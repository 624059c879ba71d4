/*
 * Builds errors on a shared, constant Impl and searches the chain of causes for a kind.
 */
#include "internal/error.h"

namespace signaling {

Error::Error(std::string text, std::string_view kind, std::any detail)
    : impl_(std::make_shared<Impl>(Impl{std::move(text), kind, std::move(detail), nullptr})) {}

Error Error::Wrap(std::string prefix, const Error& cause, std::string_view kind) {
  Error e(std::move(prefix), kind);
  // The shared Impl is const, so text and cause are added to a copy.
  auto impl = std::make_shared<Impl>(*e.impl_);
  impl->text += cause.Text();
  impl->cause = std::make_shared<const Error>(cause);
  e.impl_ = std::move(impl);
  return e;
}

bool Error::Is(std::string_view kind) const {
  // Errors without a kind have an empty one, which must not match.
  if (kind.empty()) return false;
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

}  // namespace signaling
