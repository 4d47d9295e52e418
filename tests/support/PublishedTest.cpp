/*
 * Pins down the delivery order of Published: a subscriber gets the stored value at once, then each
 * new value before it is stored. Assignments made during a delivery wait in a queue until the
 * current value has reached every subscriber. The tests log what callbacks see, and change the
 * field or its subscriptions from inside them.
 */
#include "support/Published.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace murmly {
namespace {

TEST(PublishedTest, DeliversCurrentValueThenEveryAssignmentBeforeStoring) {
  Published<int> field(1);
  std::vector<std::pair<int, int>> seen;  // (delivered, stored at delivery time)
  auto sub = field.subscribe([&](const int& v) { seen.emplace_back(v, field.get()); });
  field = 2;
  field.set(2);  // equal values are still delivered, as assignments are
  // In {2, 1} the callback is handed 2 while get() still returns 1, because storing comes after
  // delivery.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 1}, {2, 1}, {2, 2}}));
  EXPECT_EQ(field.get(), 2);
}

TEST(PublishedTest, AssignmentDuringDeliveryIsQueuedInOrder) {
  Published<int> field(0);
  std::vector<int> first, second;
  auto a = field.subscribe([&](const int& v) {
    first.push_back(v);
    // At this point b has not yet seen 1. Delivering 10 at once would show b 10 before 1.
    if (v == 1) field = 10;  // re-entrant assignment
  });
  auto b = field.subscribe([&](const int& v) { second.push_back(v); });
  field = 1;
  EXPECT_EQ(first, (std::vector<int>{0, 1, 10}));
  EXPECT_EQ(second, (std::vector<int>{0, 1, 10})) << "every subscriber sees 1 before 10";
  EXPECT_EQ(field.get(), 10) << "the last assignment wins";
}

TEST(PublishedTest, SubscribeAndUnsubscribeDuringDelivery) {
  Published<std::string> field("a");
  std::vector<std::string> late;
  Subscription lateSub;
  Subscription victim;
  int victimCalls = 0;
  auto adder = field.subscribe([&](const std::string& v) {
    // The isActive() check limits this to the first "b"; without it "c" would subscribe again.
    if (v == "b" && !lateSub.isActive()) {
      lateSub = field.subscribe([&](const std::string& w) { late.push_back(w); });
      victim.cancel();
    }
  });
  victim = field.subscribe([&](const std::string&) { ++victimCalls; });
  field = "b";
  field = "c";
  EXPECT_EQ(victimCalls, 1) << "only the initial value: cancelled before b reached it";
  // "b" is being delivered but not yet stored, so the newcomer starts with "a" and is then reached
  // by the same delivery.
  EXPECT_EQ(late, (std::vector<std::string>{"a", "b", "c"})) << "stored value at once, then b";
  EXPECT_EQ(field.subscriberCount(), 2u);
}

TEST(PublishedTest, SubscriptionHandleDetachesAndMayOutliveThePublisher) {
  Subscription sub;
  int calls = 0;
  {
    Published<int> field(0);
    sub = field.subscribe([&](const int&) { ++calls; });
    field = 1;
    sub.cancel();
    field = 2;
    EXPECT_EQ(field.subscriberCount(), 0u);
    sub = field.subscribe([&](const int&) { ++calls; });
  }
  sub.cancel();  // publisher gone: harmless
  // The calls are 0 on subscribing, 1, and then 2 on subscribing again; the assignment of 2 itself
  // came after the cancel.
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace murmly

namespace murmly {
namespace {

// A throwing subscriber used to leave the value it queued pending, to overwrite a later set().
TEST(PublishedTest, AThrowingSubscriberStillLeavesTheFieldWithTheLastValueAssigned) {
  Published<int> field(0);
  std::vector<int> seen;
  // The 2 is queued while 1 is being delivered, and then the callback throws. The watcher must
  // still get 1 and 2 before the exception leaves set(1).
  auto thrower = field.subscribe([&](const int& v) {
    if (v != 1) return;
    field.set(2);
    throw std::runtime_error("subscriber failed");
  });
  auto watcher = field.subscribe([&](const int& v) { seen.push_back(v); });
  EXPECT_THROW(field.set(1), std::runtime_error);
  EXPECT_EQ(field.get(), 2) << "the value queued during the failed delivery was delivered and stored";
  field.set(3);
  EXPECT_EQ(field.get(), 3);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3})) << "the other subscriber missed nothing";
}

}  // namespace
}  // namespace murmly
