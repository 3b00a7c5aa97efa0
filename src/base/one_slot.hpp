#pragma once
// A hand-off of one value between two threads: one side puts it, the other
// waits for it and takes it.  What a task hands back to the thread that
// started it (the pump's result, the connection opened ahead, the command's
// process found for a signal).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace vornex {

template <class T>
class OneSlot {
 public:
  // Puts value in the slot, in place of one not taken, and wakes the taker.
  void put(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
    ready_.notify_all();
  }

  // Waits until a value is there and takes it; the slot is empty again.
  T take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return value_.has_value(); });
    return takeLocked();
  }

  // Like take, but waits at most patience; nothing when no value came.
  std::optional<T> takeFor(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, patience, [&] { return value_.has_value(); })) return std::nullopt;
    return takeLocked();
  }

 private:
  T takeLocked() {
    T taken = std::move(*value_);
    value_.reset();
    return taken;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace vornex
