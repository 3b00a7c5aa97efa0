#include "src/base/one_slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace vornex {
namespace {

using namespace std::chrono_literals;

TEST(OneSlot, TakeWaitsForThePut) {
  OneSlot<std::unique_ptr<int>> slot;
  auto taker = std::async(std::launch::async, [&slot] { return slot.take(); });
  EXPECT_EQ(taker.wait_for(50ms), std::future_status::timeout);
  slot.put(std::make_unique<int>(7));
  std::unique_ptr<int> taken = taker.get();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

// A value put before anyone waits is there for the taker (a connection
// opened at once, on the caller's own thread).
TEST(OneSlot, TakeFindsAValuePutBeforeIt) {
  OneSlot<int> slot;
  slot.put(3);
  EXPECT_EQ(slot.take(), 3);
}

}  // namespace
}  // namespace vornex
