// Errors as values. An Error carries its full text, an optional cause (the error it wraps,
// still inspectable) and an optional typed payload that callers find through any number of
// wrappings with As<P>(). Expected failures are returned as Result<T>; nothing on an
// expected path throws.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace norvan {

// Kinds that callers test for across layers, like Go's sentinel errors (io.EOF,
// net.ErrClosed, context.Canceled...). Most errors are Kind::Other.
enum class ErrorKind {
  Other,
  EndOfFile,         // the device or stream has ended
  Closed,            // use of a closed connection or object
  Canceled,          // the context was canceled
  DeadlineExceeded,  // the context's deadline passed
  Timeout,           // an I/O operation timed out
  NotFound,          // a file or entry does not exist
};

// Base of typed payloads. Derive, then attach with Error::WithPayload.
struct ErrorPayload {
  virtual ~ErrorPayload() = default;
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  // An error whose text is already formatted and which keeps `cause` for inspection
  // (Go's fmt.Errorf with %w anywhere in the format).
  Error(std::string text, Error cause)
      : text_(std::move(text)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // "prefix: cause", the common wrapping form.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string text = fmt::format("{}: {}", prefix, cause.text_);
    return Error(std::move(text), std::move(cause));
  }

  const std::string& message() const { return text_; }
  const char* what() const { return text_.c_str(); }
  const Error* cause() const { return cause_.get(); }

  // The kind of this error or of the first wrapped error that has one.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }
  ErrorKind kind() const { return kind_; }

  template <class P>
  Error WithPayload(P payload) && {
    payload_ = std::make_shared<const P>(std::move(payload));
    return std::move(*this);
  }
  template <class P>
  Error WithPayload(P payload) const& {
    Error copy = *this;
    copy.payload_ = std::make_shared<const P>(std::move(payload));
    return copy;
  }

  // The first payload of type P found on this error or any error it wraps.
  template <class P>
  const P* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* p = dynamic_cast<const P*>(e->payload_.get())) return p;
    }
    return nullptr;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const ErrorPayload> payload_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Shorthands for returning failures: `return Fail("bad input");`,
// `return Failf("invalid port range: min={}, max={}", lo, hi);`,
// `return Wrapf(err, "failed to load config file");`.
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrapf(Error cause, std::string_view prefix) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

// The errors that several layers test for, with Go's texts.
inline Error ErrEOF() { return Error("EOF", ErrorKind::EndOfFile); }
inline Error ErrClosed() { return Error("use of closed network connection", ErrorKind::Closed); }
inline Error ErrCanceled() { return Error("context canceled", ErrorKind::Canceled); }
inline Error ErrDeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
}
inline Error ErrTimeout() { return Error("i/o timeout", ErrorKind::Timeout); }

// An error from errno, e.g. "open /x: no such file or directory". ENOENT gets Kind::NotFound.
Error ErrnoError(std::string_view op, int errnum);

}  // namespace norvan

template <>
struct fmt::formatter<norvan::Error> : fmt::formatter<std::string_view> {
  auto format(const norvan::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
