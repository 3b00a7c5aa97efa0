/*
 * Runs posted jobs on detached threads that share one queue under a mutex: post wakes one waiter,
 * and work takes the front job and runs it.
 */
#include "src/run/engine_workers.hpp"

#include "src/base/threads.hpp"

namespace vornex::run {

Result<std::shared_ptr<EngineWorkers>> EngineWorkers::start() {
  std::shared_ptr<EngineWorkers> workers(new EngineWorkers());
  for (int i = 0; i < kThreads; ++i) {
    // The threads hold the object: it stays while they wait, to the exit.
    auto started = sys::startQuietThread([workers] { workers->work(); });
    if (!started) return started.error();
    started->detach();
  }
  return workers;
}

void EngineWorkers::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  posted_.notify_one();
}

void EngineWorkers::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Called with the lock released, so a job that blocks holds up neither post nor the other
    // thread.
    job();
  }
}

}  // namespace vornex::run
