/*
 * Checks how one PumpEnd, shared between threads, turns what the copiers report into the outcome
 * of a run. Reporting the output's end or a detach blocks until outcome() has taken the value, so
 * those calls get threads of their own, while the input's end is reported inline. The table test
 * reports its steps in order, takes the outcome and then joins; the other two tests use futures to
 * show each side waiting for the other.
 */
#include "src/pump/pump_end.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "src/base/io.hpp"

namespace vornex::pump {
namespace {

using namespace std::chrono_literals;

// What the copiers report, in order, before the run asks for the outcome.
enum class Step { output_ok, output_failed, input_ended, detached };

// Returns once the step shows in the state of end, which fixes the order of the steps. The threads
// added to waiting use end by reference and finish only after outcome() has taken their value, so
// join them after that call.
void report(PumpEnd& end, Step step, std::vector<std::thread>& waiting) {
  switch (step) {
    case Step::output_ok:
      waiting.emplace_back([&end] { end.outputEnded(Status::success()); });
      // The state changes before the copier starts to wait.
      while (end.output() != OutputState::ended) std::this_thread::sleep_for(1ms);
      return;
    case Step::output_failed:
      waiting.emplace_back([&end] { end.outputEnded(Error("write /dev/stdout: broken pipe")); });
      while (end.output() != OutputState::ended) std::this_thread::sleep_for(1ms);
      return;
    case Step::input_ended:
      end.inputEnded();
      return;
    case Step::detached:
      waiting.emplace_back([&end] { end.detached(detachError()); });
      while (end.input() != InputState::detached) std::this_thread::sleep_for(1ms);
      return;
  }
}

TEST(PumpEnd, TheFirstDecidingEventGivesTheOutcomeAndTheStatesSayWhat) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Passed to outcome(). With false the input's end alone decides, and the output may still be
    // copying.
    bool has_output;
    std::string error;  // empty: success
    OutputState output;
    InputState input;
  };
  const Case cases[] = {
      {"output ends", {Step::output_ok}, true, "", OutputState::taken, InputState::copying},
      {"output fails",
       {Step::output_failed},
       true,
       "write /dev/stdout: broken pipe",
       OutputState::taken,
       InputState::copying},
      {"input then output",
       {Step::input_ended, Step::output_ok},
       true,
       "",
       OutputState::taken,
       InputState::ended},
      {"input without output",
       {Step::input_ended},
       false,
       "",
       OutputState::copying,
       InputState::ended},
      {"detach keys",
       {Step::detached},
       true,
       "read escape sequence",
       OutputState::copying,
       InputState::detach_taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PumpEnd end;
    std::vector<std::thread> waiting;
    for (Step step : c.steps) report(end, step, waiting);
    Status outcome = end.outcome(c.has_output);
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok()) << outcome.error().text();
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().text(), c.error);
    }
    // Taking a value moves its state on, ended to taken for the output and detached to
    // detach_taken for the input; the other side keeps its state.
    EXPECT_EQ(stateName(end.output()), stateName(c.output));
    EXPECT_EQ(stateName(end.input()), stateName(c.input));
    // Every copier's value was taken: each goes on.
    for (auto& thread : waiting) thread.join();
  }
}

TEST(PumpEnd, AfterTheInputEndsTheRunWaitsForTheOutput) {
  PumpEnd end;
  end.inputEnded();
  auto outcome = std::async(std::launch::async, [&end] { return end.outcome(true); });
  // Nothing has reported the output's end yet, so this wait has to expire.
  EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout);
  std::thread copier([&end] { end.outputEnded(Status::success()); });
  EXPECT_TRUE(outcome.get().ok());
  copier.join();
  EXPECT_EQ(end.output(), OutputState::taken);
}

TEST(PumpEnd, TheOutputCopierWaitsUntilItsResultIsTaken) {
  PumpEnd end;
  // Declared after end, so the future's destructor waits for the thread while end still exists.
  auto copier = std::async(std::launch::async, [&end] { end.outputEnded(Status::success()); });
  EXPECT_EQ(copier.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(end.output(), OutputState::ended);
  EXPECT_TRUE(end.outcome(true).ok());
  EXPECT_EQ(copier.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vornex::pump
