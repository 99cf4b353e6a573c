/*
 * Drives Notifier against a fake notification center and an in-memory preferences store, then
 * checks what reached the center. The fixture swaps in both fakes for each test and clears
 * Notifier's note that authorization was already requested. The last test runs without the
 * fixture, so it sees the center in force when nothing is replaced.
 */
#include <gtest/gtest.h>

#include "Services/Notifier.hpp"
#include "Services/Prefs.hpp"
#include "Platform/Fake/FakeNotificationCenter.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"

namespace vorn {
namespace {

class NotifierTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the scoped replacement ends before the fake it
  // refers to.
  FakeNotificationCenter center;
  ScopedNotificationCenter scopedCenter{center};
  std::shared_ptr<FakeUserDefaults> store = std::make_shared<FakeUserDefaults>();
  ScopedPrefsDefaults scopedStore{store};

  // The asked-once state outlives a fixture; left set by an earlier test, it would turn an
  // expected count of 1 into 0.
  NotifierTest() { Notifier::detail::resetAuthorizationRequestedForTesting(); }
};

TEST_F(NotifierTest, NothingHappensOutsideAnApplication) {
  EXPECT_FALSE(Notifier::available());
  Notifier::notify("vorn.meeting.joined", "Joined", "Zoom");
  Notifier::remove("vorn.meeting.joined");
  Notifier::requestAuthorizationIfNeeded();
  EXPECT_EQ(center.authorizationRequests, 0);
  EXPECT_TRUE(center.added.empty());
  EXPECT_TRUE(center.removedDelivered.empty());
  EXPECT_TRUE(center.removedPending.empty());
}

TEST_F(NotifierTest, AuthorizationIsAskedOnceAndLaterPostsReplaceEarlierOnes) {
  center.isAvailable = true;
  Notifier::notify("vorn.meeting.joined", "Joined", "first");
  Notifier::notify("vorn.meeting.joined", "Joined", "second");
  Notifier::requestAuthorizationIfNeeded();
  EXPECT_EQ(center.authorizationRequests, 1);
  // Both posts reach the center, but shown is keyed by identifier, so the second text takes the
  // place of the first.
  EXPECT_EQ(center.added.size(), 2u);
  ASSERT_EQ(center.shown.size(), 1u);
  EXPECT_EQ(center.shown.at("vorn.meeting.joined"), (NotificationRequest{"vorn.meeting.joined", "Joined", "second"}));

  Notifier::remove("vorn.meeting.joined");
  EXPECT_EQ(center.removedDelivered, std::vector<std::string>{"vorn.meeting.joined"});
  EXPECT_EQ(center.removedPending, std::vector<std::string>{"vorn.meeting.joined"});
  EXPECT_TRUE(center.shown.empty());
}

TEST_F(NotifierTest, SwitchedOffPostsNothingButStillWithdraws) {
  center.isAvailable = true;
  store->set("vorn.notifications", false);
  Notifier::notify("vorn.transcript.done", "Done", "Plan review");
  EXPECT_EQ(center.authorizationRequests, 0);
  EXPECT_TRUE(center.added.empty());
  // Withdrawing ignores the switch, even for an identifier this test never posted.
  Notifier::remove("vorn.capture.failed");
  EXPECT_EQ(center.removedDelivered, std::vector<std::string>{"vorn.capture.failed"});
  EXPECT_EQ(center.removedPending, std::vector<std::string>{"vorn.capture.failed"});
}

TEST(LinuxNotificationCenter, IsNeverAvailable) {
  EXPECT_FALSE(NotificationCenter::system().available());
  EXPECT_EQ(&NotificationCenter::current(), &NotificationCenter::system());
}

}  // namespace
}  // namespace vorn
