// The key store on a real secret service: GNOME Keyring on a private bus.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Linux/SecretServiceStore.hpp"
#include "Services/KeychainStore.hpp"
#include "prefs/KeychainStatus.hpp"
#include "prefs/PrivateKeyring.hpp"

namespace vorn {
namespace {

using testing::KeyringTest;
using testing::statusOf;

// Runs the secret service store, and the key store on top of it, against a GNOME Keyring on a
// private bus. The fixture opens one store at the keyring's address and scopes it, so that
// KeychainStore calls land there, while some tests call store_ directly to see the bare statuses.
// What was written is also checked from outside, through secret-tool and the paths of the items,
// so the store is not its own witness. Later tests lock, restart or stop the keyring, or write
// from several threads over two connections.
constexpr std::chrono::seconds kLimit{10};
const std::string kAccount = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

class SecretService : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    // A skip in the base fixture returns only from the base's SetUp, so without this check the
    // body would carry on and open a store even so.
    if (IsSkipped()) return;
    store_ = SecretServiceStore::open(keyring().address(), kLimit).store;
    // The next line dereferences the store, so a null one has to end the set-up here; a fatal
    // failure in SetUp also keeps the test body from running.
    ASSERT_NE(store_, nullptr);
    scoped_ = std::make_unique<ScopedSecretStore>(*store_);
  }
  // Undoes SetUp in reverse: the scope was built on the store and the store on the keyring. It
  // also runs after a skip or a failed set-up, when the pointers are null and reset does nothing.
  void TearDown() override {
    scoped_.reset();
    store_.reset();
    KeyringTest::TearDown();
  }

  std::unique_ptr<SecretServiceStore> store_;
  std::unique_ptr<ScopedSecretStore> scoped_;
  // Built with the fixture, before SetUp has a store to scope, so it has to find the store at the
  // time of each call.
  KeychainStore keys_{"app.vorn.summary"};
};

TEST_F(SecretService, TheKeyringManagerSeesTheItemAsDocumented) {
  keys_.set("sk-live-1234", kAccount);

  const auto lookup = keyring().run({"secret-tool", "lookup", "service", "app.vorn.summary", "account", kAccount});
  EXPECT_EQ(lookup.status, 0);
  EXPECT_EQ(lookup.output, "sk-live-1234");

  const auto listing = keyring().run({"secret-tool", "search", "--all", "service", "app.vorn.summary"});
  for (const std::string& line : {"label = Vorn API key (app.vorn.summary, " + kAccount + ")",
                                 std::string("schema = app.vorn.Vorn.Key"),
                                 std::string("attribute.service = app.vorn.summary"),
                                 "attribute.account = " + kAccount}) {
    // The line feed pins the end of the line, so a longer value such as app.vorn.summary2 would
    // not match; the start is left open.
    EXPECT_NE(listing.output.find(line + "\n"), std::string::npos) << line << " in:\n" << listing.output;
  }

  // In the default collection, and one item however often it is written.
  keys_.set("sk-live-5678", kAccount);
  const auto paths = keyring().itemPaths({{"service", "app.vorn.summary"}, {"account", kAccount}});
  ASSERT_EQ(paths.size(), 1u);
  // rfind with position 0 tests for a prefix, and the slash keeps out a collection whose path
  // merely begins the same way.
  EXPECT_EQ(paths[0].rfind(keyring().defaultCollection() + "/", 0), 0u) << paths[0];

  // What the person changes or removes there is what the store reads.
  keyring().run({"secret-tool", "store", "--label=edited", "xdg:schema", "app.vorn.Vorn.Key", "service",
                 "app.vorn.summary", "account", kAccount},
                "sk-edited-by-hand");
  // The store itself last wrote sk-live-5678, so reading the edited value shows that get asks the
  // keyring again and does not answer from a copy.
  EXPECT_EQ(keys_.get(kAccount), "sk-edited-by-hand");
  keyring().run({"secret-tool", "clear", "service", "app.vorn.summary", "account", kAccount});
  EXPECT_EQ(keys_.get(kAccount), std::nullopt);
}

TEST_F(SecretService, StatusesOfTheStore) {
  std::string data;
  // With no item stored, each call that needs one reports itemNotFound, removeAll included. The
  // update creates nothing, or the first add below would be a duplicate.
  EXPECT_EQ(store_->update("svc", "acct", "v"), SecretStatus::itemNotFound);
  EXPECT_EQ(store_->copy("svc", "acct", data), SecretStatus::itemNotFound);
  EXPECT_EQ(store_->remove("svc", "acct"), SecretStatus::itemNotFound);
  EXPECT_EQ(store_->removeAll("svc"), SecretStatus::itemNotFound);
  EXPECT_EQ(store_->add("svc", "acct", "v1"), SecretStatus::success);
  EXPECT_EQ(store_->add("svc", "acct", "v2"), SecretStatus::duplicateItem);

  // Bytes are bytes: what is no text comes back as it went in, and the key store names it.
  const std::string raw("\xff\x00\x01 key", 6);
  EXPECT_EQ(store_->update("svc", "acct", raw), SecretStatus::success);
  EXPECT_EQ(store_->copy("svc", "acct", data), SecretStatus::success);
  EXPECT_EQ(data, raw);
  // copy has just returned these bytes with success; the key store hands out text, and 0xff cannot
  // occur in UTF-8, so the same item becomes a decode error there.
  EXPECT_EQ(statusOf([&] { KeychainStore("svc").get("acct"); }), SecretStatus::decode);

  // A name the bus cannot carry is refused before anything is sent.
  EXPECT_EQ(store_->add("svc", std::string("a\0b", 3), "v"), SecretStatus::decode);
  EXPECT_EQ(store_->add("svc\xff", "acct", "v"), SecretStatus::decode);
  // Reading under such a name is no error: nothing can have been stored under it, so the answer is
  // that of a missing item.
  EXPECT_EQ(store_->copy("svc\xff", "acct", data), SecretStatus::itemNotFound);
}

TEST_F(SecretService, ALockedKeyringIsAnErrorNeverAMissingKey) {
  keys_.set("sk-locked", kAccount);
  // No prompt can be shown on this bus: the unlock is declined, as when a person
  // dismisses the dialog.
  keyring().lockDefaultCollection();

  // A nullopt here would read as no key stored, and the caller could not tell a locked keyring
  // from an empty one.
  EXPECT_EQ(statusOf([&] { keys_.get(kAccount); }), SecretStatus::userCanceled);
  EXPECT_EQ(statusOf([&] { keys_.set("sk-new", kAccount); }), SecretStatus::userCanceled);
  EXPECT_EQ(statusOf([&] { keys_.set("sk-new", "another-account"); }), SecretStatus::userCanceled);
  EXPECT_EQ(store_->remove("app.vorn.summary", kAccount), SecretStatus::userCanceled);
  keys_.delete_(kAccount);  // reports nothing, as ever
  keys_.deleteAll();
  // The search by attributes works while the keyring is locked, so the item can be counted without
  // unlocking it.
  EXPECT_EQ(keyring().itemPaths({{"account", kAccount}}).size(), 1u) << "the locked item is still there";
}

TEST(SecretServiceWithoutKeyring, NoKeyringToStoreInIsAnError) {
  testing::PrivateKeyring keyring(testing::PrivateKeyring::Start::busAndEmptyKeyring);
  if (!keyring.running()) GTEST_SKIP() << keyring.failure();
  auto store = SecretServiceStore::open(keyring.address(), kLimit).store;
  ASSERT_NE(store, nullptr);
  ScopedSecretStore scoped(*store);
  KeychainStore keys("app.vorn.summary");
  // Reading where there is no collection simply finds nothing; it is the save that needs a
  // collection to put the item in, and so reports the error.
  EXPECT_EQ(keys.get(kAccount), std::nullopt);
  EXPECT_EQ(statusOf([&] { keys.set("sk", kAccount); }), SecretStatus::noDefaultKeychain);
}

TEST_F(SecretService, AKeyringThatRestartsIsFoundAgain) {
  keys_.set("sk-before", kAccount);
  keyring().restartKeyring();
  // A keyring that did not come back would look like a failure of the store below, so the test
  // ends here instead.
  ASSERT_TRUE(keyring().running()) << keyring().failure();

  // The store's session belonged to the keyring that is gone: it opens a new one.
  EXPECT_EQ(keys_.get(kAccount), "sk-before");
  keys_.set("sk-after", kAccount);
  EXPECT_EQ(keyring().run({"secret-tool", "lookup", "service", "app.vorn.summary", "account", kAccount}).output,
            "sk-after");
}

TEST_F(SecretService, ABusThatGoesAwayIsAnErrorUntilItIsBack) {
  keys_.set("sk-kept", kAccount);
  keyring().stopSession();

  // The process lives on (a shared session connection would have ended it), and says so.
  EXPECT_EQ(statusOf([&] { keys_.get(kAccount); }), SecretStatus::notAvailable);
  EXPECT_EQ(statusOf([&] { keys_.set("sk-lost", kAccount); }), SecretStatus::notAvailable);

  keyring().startSession();
  ASSERT_TRUE(keyring().running()) << keyring().failure();
  // Nobody opened the store again: it reconnects by itself. The value is sk-kept, so the save that
  // failed with notAvailable was not held back and sent later.
  EXPECT_EQ(keys_.get(kAccount), "sk-kept");
}

TEST_F(SecretService, ConcurrentWritersLeaveOneItemPerAccount) {
  // A second connection stands for a second process.
  auto other = SecretServiceStore::open(keyring().address(), kLimit).store;
  ASSERT_NE(other, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Threads 0 and 2 share the fixture's store and threads 1 and 3 the other, which covers both
    // several threads on one connection and a race between two.
    SecretStore& store = t % 2 == 0 ? static_cast<SecretStore&>(*store_) : *other;
    // t is copied because the loop changes it while the thread runs; the store is captured by
    // reference and outlives the joins below.
    writers.emplace_back([&store, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string value = "sk-" + std::to_string(t) + "-" + std::to_string(round);
        for (const std::string& account : {"own-" + std::to_string(t), std::string("shared")}) {
          if (store.update("svc", account, value) == SecretStatus::itemNotFound) {
            const std::int32_t added = store.add("svc", account, value);
            // The other writer got there first: its item takes this value now.
            if (added == SecretStatus::duplicateItem) {
              EXPECT_EQ(store.update("svc", account, value), SecretStatus::success);
            } else {
              EXPECT_EQ(added, SecretStatus::success);
            }
          }
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();

  std::set<std::string> written;
  for (int t = 0; t < kThreads; ++t) {
    const std::string account = "own-" + std::to_string(t);
    std::string data;
    EXPECT_EQ(store_->copy("svc", account, data), SecretStatus::success);
    // The account own-2 is written by thread 2 alone, in rounds 0 to 4, so it has to end as
    // sk-2-4.
    EXPECT_EQ(data, "sk-" + std::to_string(t) + "-" + std::to_string(kRounds - 1)) << account;
    EXPECT_EQ(keyring().itemPaths({{"service", "svc"}, {"account", account}}).size(), 1u) << account;
    written.insert(data);
  }
  std::string shared;
  EXPECT_EQ(other->copy("svc", "shared", shared), SecretStatus::success);
  // Each thread's last write to the shared account is that of round 4, so whichever came last
  // overall is one of sk-0-4 to sk-3-4, the values gathered in written.
  EXPECT_EQ(written.count(shared), 1u) << "the last value of one of the writers: " << shared;
  EXPECT_EQ(keyring().itemPaths({{"service", "svc"}, {"account", "shared"}}).size(), 1u);
}

}  // namespace
}  // namespace vorn
