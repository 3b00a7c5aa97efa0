#include "src/run/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/base/one_slot.hpp"
#include "src/base/sys.hpp"
#include "src/run/reload.hpp"
#include "src/run/shutdown.hpp"

namespace vornex::run {
namespace {

void writeLine(const EndLine& line) {
  Line written = log().begin(line.level);
  if (line.error) written.error(*line.error);
  written.msg(line.message);
}

}  // namespace

Run::Run(const session::Session& session, command::CommandTarget target, bool tty)
    : session_(session), tty_(tty), relay_(*session.client, std::move(target)) {}

void Run::begin() {
  // Subscribed here, in this thread, before either task runs: a signal sent
  // once the run is under way must be passed on, not meet the default
  // action.
  std::thread([this, queue = run::subscribeReload()] {
    run::passOnSignals(relay_, queue);
  }).detach();
  std::thread([this, queue = run::subscribeShutdown()] {
    run::endOnSignal(queue, [this](int signo) {
      EndFacts facts;
      facts.reason = EndReason::termination_signal;
      facts.tty = tty_;
      facts.signo = signo;
      end(std::move(facts));
    });
  }).detach();
  setFatalEnd([this](const std::function<void()>& write_line) {
    EndFacts facts;
    facts.reason = EndReason::fatal_report;
    facts.tty = tty_;
    facts.command_started = command_started_.load();
    facts.write_report = write_line;
    end(std::move(facts));
  });
}

void Run::commandStarted() {
  command_started_.store(true);
  std::thread([this] {
    relay_.keepProof();
    std::lock_guard lock(proof_mutex_);
    proof_over_ = true;
    proof_changed_.notify_all();
  }).detach();
}

void Run::awaitProof(std::chrono::milliseconds patience) {
  std::unique_lock lock(proof_mutex_);
  proof_changed_.wait_for(lock, patience, [&] { return proof_over_; });
}

void Run::end(EndFacts facts) {
  if (ending_.exchange(true)) {
    // Another task is ending the run and exits the process.
    for (;;) ::pause();
  }
  if (session_.console.in.isRaw() && facts.reason == EndReason::termination_signal &&
      facts.signo == SIGINT) {
    // As after an interrupt typed at a terminal, the shell's prompt starts on
    // a line of its own.
    [[maybe_unused]] auto written = sys::writeAll(STDOUT_FILENO, "\n");
  }
  // The console first: whatever happens next, the user's terminal echoes and
  // ends lines as before.
  session_.console.in.restoreSavedModes();
  const bool signalled = facts.reason == EndReason::termination_signal;
  RelayedCommand command(relay_, signalled ? kSignalFindPatience : kHangUpFindPatience, kExitWatch);
  EndOutcome outcome = concludeEnd(facts, command);
  for (const EndLine& line : outcome.lines) writeLine(line);
  if (outcome.report_last && facts.write_report) facts.write_report();
  sys::exitNow(outcome.status);
}

std::shared_ptr<const command::CommandProcess> RelayedCommand::findWithin(int signo) {
  auto found = std::make_shared<OneSlot<std::shared_ptr<const command::CommandProcess>>>();
  // The engine may never answer: the search runs in a task of its own that
  // may outlive this call (the relay lives for the whole process).
  std::thread([&relay = relay_, signo, patience = find_patience_, found] {
    found->put(relay.find(signo, patience));
  }).detach();
  if (auto process = found->takeFor(find_patience_)) return *process;
  // No answer in time: the proof kept from the start still reaches the
  // command, and its pidfd never reaches a later holder of the number.
  auto kept = relay_.kept();
  if (kept && kept->stillAlive()) return kept;
  command::noteNotPassedOn(Error("the engine did not answer in time"), signo);
  return nullptr;
}

std::optional<command::Aftermath> RelayedCommand::give(int signo, command::Reach reach,
                                                       bool kept_proof_only) {
  if (!process_) {
    if (kept_proof_only) {
      process_ = relay_.kept();
      if (!process_) {
        command::noteNotPassedOn(Error("the command's process was never proven"), signo);
        return std::nullopt;
      }
    } else {
      process_ = findWithin(signo);
    }
  }
  if (!process_) return std::nullopt;
  if (!process_->stillAlive()) return command::Aftermath::gone;
  command::deliver(*process_, relay_.target(), signo, reach);
  return command::aftermath(*process_, signo, exit_watch_);
}

}  // namespace vornex::run
