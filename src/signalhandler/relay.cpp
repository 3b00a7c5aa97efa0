#include "src/signalhandler/relay.hpp"

#include <signal.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "src/logger/log.hpp"

namespace vornex::signalhandler {
namespace {

// Why signo reached nobody; written only at the debug level.
void noteNotPassedOn(const Error& reason, int signo) {
  Log().debug().error(reason).msgf("signal %d not passed on", signo);
}

}  // namespace

std::optional<CommandProcess> forwardSignal(const Context& context, engine::EngineClient& client,
                                            const CommandTarget& target, int signo,
                                            std::chrono::milliseconds pid_patience) {
  auto process = findCommandProcess(context, client, target, pid_patience);
  if (!process) {
    noteNotPassedOn(process.error(), signo);
    return std::nullopt;
  }
  if (Status sent = process->signal(signo); !sent) {
    // The process ended since it was proven: the signal has nobody to reach.
    noteNotPassedOn(sent.error(), signo);
  }
  return std::move(process.value());
}

void hangUpIfIgnored(const CommandProcess& process, int signo) {
  if (signo == SIGHUP) return;
  auto ignored = process.ignores(signo);
  if (!ignored) {
    noteNotPassedOn(ignored.error(), SIGHUP);
    return;
  }
  if (!ignored.value()) return;
  if (Status sent = process.signal(SIGHUP); !sent) {
    noteNotPassedOn(sent.error(), SIGHUP);
  }
}

void hangUpCommand(const Context& context, engine::EngineClient& client,
                   const CommandTarget& target, int signo, std::chrono::milliseconds patience) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // The context and the client live for the whole run; the thread may
  // outlive this call, until the process ends.
  std::thread([&context, &client, target, signo, patience, done] {
    (void)forwardSignal(context, client, target, signo, patience);
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock lock(done->mutex);
  done->changed.wait_until(lock, deadline, [&] { return done->done; });
}

}  // namespace vornex::signalhandler
