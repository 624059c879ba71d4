#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace signaling {

// Error is a failure with its text. An error that wraps a cause prints as its
// own text followed by the cause's text ("could not parse x: bad digit").
// A kind (a short constant string) identifies errors that callers test for;
// a detail can carry a typed value (for example a client-visible error
// record) that AsErrorType finds again through any number of wraps.
class Error {
 public:
  explicit Error(std::string text, std::string_view kind = {}, std::any detail = {});

  // Wrap returns an error whose text is prefix followed by the cause's text.
  static Error Wrap(std::string prefix, const Error& cause, std::string_view kind = {});

  const std::string& Text() const { return impl_->text; }
  const char* c_str() const { return impl_->text.c_str(); }
  std::string_view Kind() const { return impl_->kind; }
  // Is reports whether this error or one it wraps has the given kind.
  bool Is(std::string_view kind) const;
  const Error* Cause() const { return impl_->cause.get(); }
  const std::any& Detail() const { return impl_->detail; }

 private:
  struct Impl {
    std::string text;
    std::string_view kind;
    std::any detail;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Impl> impl_;
};

// AsErrorType returns the first detail of type T in the chain of err.
template <typename T>
const T* AsErrorType(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* v = std::any_cast<T>(&e->Detail())) return v;
  }
  return nullptr;
}

// Result holds either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace signaling
