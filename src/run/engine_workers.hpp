#pragma once
// The run's requests to the engine during the run (the start, resizes, the
// command's process, its exit code): each blocks its thread until the engine
// answers, or never does, so none runs on the loop.  Two threads, started
// before the command, so that a request the engine holds (a resize before the
// exec has started, an answer that never comes) leaves the other free.  They
// live until the process exits, which ends them wherever they wait.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "src/base/result.hpp"

namespace vornex::run {

class EngineWorkers {
 public:
  static constexpr int kThreads = 2;

  // Starts the threads; a thread that cannot be created is an error, before
  // any request is made.
  static Result<std::shared_ptr<EngineWorkers>> start();

  // Runs job on the first free thread, in the order posted.
  void post(std::function<void()> job);

 private:
  EngineWorkers() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace vornex::run
