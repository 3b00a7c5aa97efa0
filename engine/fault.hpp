#pragma once
// Transport-level failures carry a kind besides their text, because the
// same cause is worded differently depending on what it means for the user
// (an unreachable engine, a refused client certificate, a non-HTTP answer).

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "src/helper/result.hpp"

namespace vornex::engine {

enum class FaultKind {
  other,
  unreachable,           // refused, no socket there, or the attempt timed out
  permission_denied,     // the socket refuses the caller
  certificate_rejected,  // the engine's TLS layer refused our client certificate
  malformed_answer,      // bytes that are not an HTTP answer
  answer_too_large,      // a body beyond the limit the caller set
};

struct Fault {
  FaultKind kind = FaultKind::other;
  std::string cause;

  Error error() const { return Error(cause); }
  // "prefix: cause", keeping the kind.
  Fault wrapped(std::string_view prefix) const {
    return Fault{kind, std::string(prefix) + ": " + cause};
  }
};

// nullopt on success.
using MaybeFault = std::optional<Fault>;

// A value or a Fault.
template <class T>
class [[nodiscard]] Attempt {
 public:
  Attempt(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Attempt(Fault fault) : state_(std::in_place_index<1>, std::move(fault)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const T& value() const& { return std::get<0>(state_); }
  const Fault& fault() const { return std::get<1>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Fault> state_;
};

}  // namespace vornex::engine
