#pragma once
// Errors as values: an operation returns either its value or an Error whose
// text is what the user eventually sees ("prefix: cause").

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vornex {

// Kinds that callers tell apart by kind rather than by text: the same cause
// is worded differently depending on what it means for the user (an
// unreachable engine, a refused client certificate, a non-HTTP answer).
enum class ErrorKind {
  generic,
  detach,     // the console typed the detach sequence
  not_found,  // the engine answered 404
  end_of_stream,
  unreachable,           // refused, no socket there, or the attempt timed out
  permission_denied,     // the socket refuses the caller
  certificate_rejected,  // the engine's TLS layer refused our client certificate
  malformed_answer,      // bytes that are not an HTTP answer
  answer_too_large,      // a body beyond the limit the caller set
  console_output,        // the console's output (standard output or error) cannot be written
  inspection_failed,     // the engine did not answer an inspection, or answered with an error
  start_unconfirmed,     // the start request went out, its answer did not come: the command may run
  settings,       // the environment or the client's configuration names no engine that can be used;
                  // the text names the setting or file and what is wrong with it
  bad_host,       // the engine's address does not parse or has a scheme the launcher cannot speak
  tls_module,     // the launcher's TLS module is missing or not its own
  tls_files,      // the client's certificates or key cannot be read or used
  tls_stalled,    // the engine took the connection but its TLS handshake never finished
  tls_refused,    // the engine's certificate or the TLS session it offered is refused
  tls_truncated,  // the engine's TLS stream ended without its close_notify
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::generic)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const noexcept { return text_; }
  ErrorKind kind() const noexcept { return kind_; }

  // "prefix: cause", keeping the cause's kind.
  Error wrapped(std::string_view prefix) const {
    std::string text(prefix);
    text += ": ";
    text += text_;
    return Error(std::move(text), kind_);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string text_;
  ErrorKind kind_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> state_;
};

// The result of an operation that yields nothing but can fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  static Status success() { return Status(); }

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const { return *error_; }
  const std::optional<Error>& maybe_error() const noexcept { return error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace vornex
