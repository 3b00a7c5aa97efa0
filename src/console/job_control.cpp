#include "src/console/job_control.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "src/base/terminal.hpp"
#include "src/logger/log.hpp"

namespace vornex::console {
namespace {

// How often a continued job that is not yet in the foreground looks again.
// A shell's `fg` of a job that `bg` already continued sends no SIGCONT.
constexpr std::chrono::milliseconds kForegroundCheck{100};

// Where the follower stands; every change is one debug line.
enum class StopState {
  foreground,  // the job has the terminal: raw mode as the run asked, nothing pending
  stopped,     // stopping itself, the console's modes put back
  continued,   // continued: raw again once in the foreground
  background,  // continued in the background: raw again and the window size once in front
};

std::string_view stateName(StopState state) {
  static constexpr std::string_view kNames[] = {"foreground", "stopped", "continued", "background"};
  return kNames[static_cast<std::size_t>(state)];
}

void changeState(StopState& state, StopState next) {
  if (state == next) return;
  log().debug().text("from", stateName(state)).text("to", stateName(next)).msg("[stops] console");
  state = next;
}

bool isStop(int signo) {
  return signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU;
}

void followStops(const Console& console, std::shared_ptr<SignalQueue> queue) {
  // This task changes the console's modes in the moment the job leaves or
  // regains the terminal; with SIGTTOU blocked here its own tcsetattr never
  // raises one.  It therefore changes them only in the foreground.
  sigset_t terminal_output;
  sigemptyset(&terminal_output);
  sigaddset(&terminal_output, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &terminal_output, nullptr);

  const int fd = console.in.fd();
  // Started in the background, the console waits for the foreground to go
  // raw, as after a stop; its window size may have changed meanwhile.
  StopState state = console.in.suspended() ? StopState::background : StopState::foreground;
  for (;;) {
    std::optional<int> signo =
        state == StopState::foreground ? queue->take() : queue->takeFor(kForegroundCheck);
    if (queue->closed()) return;
    if (signo && isStop(*signo)) {
      // In the background the terminal is another job's, its modes are not
      // ours to change; they were put back when this job left it.
      if (!terminal::inBackground(fd))
        console.in.restoreSavedModes(ConsoleStream::Restore::for_now);
      changeState(state, StopState::stopped);
      if (auto stopped = SignalHub::instance().stopProcess(*signo); !stopped) {
        log().debug().error(stopped.error()).msg("");
      }
      changeState(state, StopState::continued);
    } else if (signo == SIGCONT && state == StopState::foreground) {
      changeState(state, StopState::continued);
    }
    if (state == StopState::foreground) continue;
    if (terminal::inBackground(fd)) {
      changeState(state, StopState::background);
      continue;
    }
    const bool waited = state == StopState::background;
    changeState(state, StopState::foreground);
    if (!console.in.resumeRawMode()) continue;
    // Brought to the foreground without a SIGCONT: the window-change watcher
    // (which follows SIGCONT) has not sent the size; a window change while
    // in the background went to another job.
    if (waited) ::kill(::getpid(), SIGWINCH);
  }
}

}  // namespace

std::shared_ptr<RawModeStops> RawModeStops::start(const Console& console) {
  auto queue = std::make_shared<SignalQueue>();
  // Subscribed in the caller's thread, so a stop from now on already finds
  // the handler.
  if (!SignalHub::instance().subscribe(queue, SignalRole::job_stop) ||
      !SignalHub::instance().subscribe(queue, SignalRole::job_continue)) {
    SignalHub::instance().unsubscribe(queue);
    return nullptr;
  }
  std::thread(followStops, std::cref(console), queue).detach();
  return std::make_shared<RawModeStops>(std::move(queue));
}

void RawModeStops::end() {
  SignalHub::instance().unsubscribe(queue_);
  queue_->close();
}

}  // namespace vornex::console
