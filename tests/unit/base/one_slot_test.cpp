#include "src/base/one_slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace vornex {
namespace {

using namespace std::chrono_literals;

TEST(OneSlot, TakeWaitsForThePutAndEmptiesTheSlot) {
  OneSlot<std::unique_ptr<int>> slot;
  auto taker = std::async(std::launch::async, [&slot] { return slot.take(); });
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
  slot.put(std::make_unique<int>(7));
  std::unique_ptr<int> taken = taker.get();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
  EXPECT_FALSE(slot.takeFor(10ms).has_value()) << "taken once, the slot is empty";
}

TEST(OneSlot, TakeForGivesUpAfterItsPatienceOrTakesWhatCame) {
  OneSlot<int> slot;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(slot.takeFor(30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);

  std::thread putter([&slot] {
    std::this_thread::sleep_for(20ms);
    slot.put(3);
  });
  EXPECT_EQ(slot.takeFor(5s), std::optional<int>(3));
  putter.join();
}

}  // namespace
}  // namespace vornex
