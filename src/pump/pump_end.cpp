/*
 * Passes the end of a run from the copiers to the caller of outcome, using two states under one
 * mutex and one condition variable. A copier stores its result or error before changing its state,
 * so the woken waiter finds the value in place. Every change wakes all waiters, and each rechecks
 * its own condition.
 */
#include "src/pump/pump_end.hpp"

#include <utility>

#include "src/logger/log.hpp"

namespace vornex::pump {

// In the order of each enum's values.
constexpr std::string_view kOutputNames[] = {"copying", "ended", "taken"};
constexpr std::string_view kInputNames[] = {"copying", "ended", "detached", "detach_taken"};

std::string_view stateName(OutputState state) noexcept {
  return kOutputNames[static_cast<std::size_t>(state)];
}

std::string_view stateName(InputState state) noexcept {
  return kInputNames[static_cast<std::size_t>(state)];
}

void PumpEnd::setOutput(OutputState state) {
  log().debug().text("from", stateName(output_)).text("to", stateName(state)).msg("[pump] output");
  output_ = state;
  changed_.notify_all();
}

void PumpEnd::setInput(InputState state) {
  log().debug().text("from", stateName(input_)).text("to", stateName(state)).msg("[pump] input");
  input_ = state;
  changed_.notify_all();
}

void PumpEnd::outputEnded(Status result) {
  std::unique_lock lock(mutex_);
  output_result_ = std::move(result);
  setOutput(OutputState::ended);
  changed_.wait(lock, [&] { return output_ == OutputState::taken; });
}

void PumpEnd::detached(Error error) {
  std::unique_lock lock(mutex_);
  detach_ = std::move(error);
  setInput(InputState::detached);
  changed_.wait(lock, [&] { return input_ == InputState::detach_taken; });
}

void PumpEnd::inputEnded() {
  std::lock_guard lock(mutex_);
  setInput(InputState::ended);
}

Status PumpEnd::outcome(bool has_output) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return output_ == OutputState::ended || input_ == InputState::detached ||
           input_ == InputState::ended;
  });
  // If the output has also ended by the time this wakes, its result wins and detached keeps
  // waiting.
  if (output_ != OutputState::ended && input_ == InputState::detached) {
    setInput(InputState::detach_taken);
    return *detach_;
  }
  if (output_ != OutputState::ended) {
    if (!has_output) return Status::success();
    // Only an ended input gets here, so the output alone can finish this wait.
    changed_.wait(lock, [&] { return output_ == OutputState::ended; });
  }
  // Releases the copier waiting in outputEnded, which can proceed only after the return value is
  // copied and the lock released.
  setOutput(OutputState::taken);
  return output_result_;
}

OutputState PumpEnd::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

InputState PumpEnd::input() const {
  std::lock_guard lock(mutex_);
  return input_;
}

}  // namespace vornex::pump
