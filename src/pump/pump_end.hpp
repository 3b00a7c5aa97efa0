#pragma once
// How the pump's two copiers end and how the run learns of it.  Each side
// has a named state; every change is one debug line ("[pump] output" or
// "[pump] input", with "from" and "to"), so a run's end can be read from the
// log.  A value is handed over without a buffer: the copier that ends the
// pump waits until the run has taken it (or for ever, once the run is over;
// the process exit ends it).

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "src/base/result.hpp"

namespace vornex::pump {

// The engine's output to the console.
enum class OutputState {
  copying,  // bytes flow
  ended,    // the copy is over; its result waits for the run
  taken,    // the run has the result
};

// The console's input to the engine.
enum class InputState {
  copying,       // bytes flow (or there is no input, and its end is being sent)
  ended,         // the input ended and the engine was told; the output goes on
  detached,      // the detach keys were typed; the run has not seen it yet
  detach_taken,  // the run has the detach
};

std::string_view stateName(OutputState state) noexcept;
std::string_view stateName(InputState state) noexcept;

class PumpEnd {
 public:
  // The output copier: hands result over and returns once the run took it.
  void outputEnded(Status result);
  // The input copier: the detach keys; returns once the run took them.
  void detached(Error error);
  // The input copier: the input has ended and the engine was told.  Does not
  // wait: with output to wait for, the output decides.
  void inputEnded();

  // The run: waits for what decides and takes it.  The output's result when
  // the output ends first (also when the keys were typed in the meantime),
  // the detach when the keys come first, and after the input's end the
  // output's result, or success when there is no output.
  Status outcome(bool has_output);

  OutputState output() const;
  InputState input() const;

 private:
  // Under mutex_: one debug line, then the change, then the waiters woken.
  void setOutput(OutputState state);
  void setInput(InputState state);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  OutputState output_ = OutputState::copying;
  InputState input_ = InputState::copying;
  Status output_result_;
  std::optional<Error> detach_;
};

}  // namespace vornex::pump
