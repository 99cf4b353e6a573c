/*
 * Checks how an observable value calls its observers: within set or update, in subscription order,
 * for as long as their Subscription lasts. Observers append to a list or bump a counter, and the
 * test compares that trace with the changes it made.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Infra/Concurrency/Observable.hpp"

namespace vorn {
namespace {

TEST(ObservableTest, ObserversHearEveryChangeInSubscriptionOrder) {
  Observable<int> count(1);
  std::vector<std::string> heard;
  auto first = count.observe([&](int v) { heard.push_back("a" + std::to_string(v)); });
  auto second = count.observe([&](int v) { heard.push_back("b" + std::to_string(v)); });
  EXPECT_TRUE(heard.empty());  // subscribing does not replay the current value
  count.set(2);
  count.set(2);  // an equal value is still a change to publish
  count.update([](int& v) { v += 5; });
  EXPECT_EQ(count.value(), 7);
  EXPECT_EQ(heard, (std::vector<std::string>{"a2", "b2", "a2", "b2", "a7", "b7"}));
}

TEST(ObservableTest, EndingASubscriptionStopsTheObserver) {
  Observable<int> value;
  int calls = 0;
  Subscription subscription = value.observe([&](int) { ++calls; });
  value.set(1);
  subscription.cancel();
  value.set(2);
  { auto scoped = value.observe([&](int) { ++calls; }); }
  // The scoped subscription ended at its closing brace, so only the first set was counted.
  value.set(3);
  EXPECT_EQ(calls, 1);
}

TEST(ObservableTest, ChangesToTheObserversDuringANotification) {
  Observable<int> value;
  std::vector<std::string> heard;
  Subscription removed;
  Subscription added;
  // On 1 this observer cancels the next one before its turn and adds another, which is not called
  // until the following change. On 2 it cancels again, which does nothing.
  auto remover = value.observe([&](int v) {
    heard.push_back("remover" + std::to_string(v));
    removed.cancel();
    if (v == 1) added = value.observe([&](int w) { heard.push_back("added" + std::to_string(w)); });
  });
  removed = value.observe([&](int v) { heard.push_back("removed" + std::to_string(v)); });
  value.set(1);
  value.set(2);
  EXPECT_EQ(heard, (std::vector<std::string>{"remover1", "remover2", "added2"}));
}

TEST(ObservableTest, ASubscriptionMayOutliveItsObservable) {
  Subscription subscription;
  {
    Observable<std::string> title("draft");
    subscription = title.observe([](const std::string&) {});
  }
  // The observable is already destroyed, so cancelling must not reach into it.
  subscription.cancel();
}

}  // namespace
}  // namespace vorn
