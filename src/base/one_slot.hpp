#pragma once
// A hand-off of one value between two threads: one side puts it, the other
// waits for it and takes it.  The engine client's attach connection, opened
// ahead on a thread of its own, reaches the attach request through one.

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
    T taken = std::move(*value_);
    value_.reset();
    return taken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

}  // namespace vornex
