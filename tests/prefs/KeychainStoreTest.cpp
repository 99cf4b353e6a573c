/*
 * Checks that KeychainStore keeps, replaces and forgets secrets alike over three back ends, then
 * pins down the key file and the reported statuses. A KeychainStore is given just a service name
 * and reaches its back end through the ScopedSecretStore in force, so that scope must be set up
 * before use and end before the back end does. Failures of get and set arrive as a KeychainError
 * and are compared through statusOf. delete_ and deleteAll are called without it, as they are
 * expected to return even when nothing could be removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeSecretStore.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/Linux/FileSecretStore.hpp"
#include "Platform/Linux/SecretServiceStore.hpp"
#include "Services/KeychainStore.hpp"
#include "prefs/KeychainStatus.hpp"
#include "prefs/PrivateKeyring.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::statusOf;
using testing::TempFolder;
using testing::writeFile;

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // an exact 0700 also rules those three out.
  return info.st_mode & 07777;
}

enum class Backend { fake, keyFile, secretService };

const char* nameOf(Backend backend) {
  // There is no default label, so a compiler can warn when a new back end is added without a name.
  switch (backend) {
    case Backend::fake:
      return "Fake";
    case Backend::keyFile:
      return "KeyFile";
    case Backend::secretService:
      return "SecretService";
  }
  return "";
}

// GoogleTest prints a parameter by its name, as the tests are named.
void PrintTo(Backend backend, std::ostream* os) { *os << nameOf(backend); }

// One contract for the in-memory store, the key file and the desktop's secret service, so
// neither the fake nor the file can drift from the real thing.
class KeychainContract : public ::testing::TestWithParam<Backend> {
 protected:
  // Only the chosen back end is made. A skip returns from here with store_ and scoped_ still
  // empty; GoogleTest does not run the body then, but does run TearDown, where resetting empty
  // pointers does nothing.
  void SetUp() override {
    switch (GetParam()) {
      case Backend::fake:
        store_ = std::make_unique<FakeSecretStore>();
        break;
      case Backend::keyFile:
        store_ = std::make_unique<FileSecretStore>(folder_ / "vorn" / "keychain" / "items.json");
        break;
      case Backend::secretService:
        keyring_.emplace();
        if (!keyring_->running()) GTEST_SKIP() << keyring_->failure();
        store_ = SecretServiceStore::open(keyring_->address(), std::chrono::seconds(10)).store;
        // The store is dereferenced below, so a failed open has to stop the set-up here.
        ASSERT_NE(store_, nullptr);
        break;
    }
    scoped_ = std::make_unique<ScopedSecretStore>(*store_);
  }
  // Taken down in the reverse order of use: the scope refers to the store, and the store talks to
  // the service that the keyring runs.
  void TearDown() override {
    scoped_.reset();
    store_.reset();
    keyring_.reset();
  }

  TempFolder folder_;
  std::optional<testing::PrivateKeyring> keyring_;
  std::unique_ptr<SecretStore> store_;
  std::unique_ptr<ScopedSecretStore> scoped_;
};

TEST_P(KeychainContract, StoresReplacesAndForgets) {
  KeychainStore keys("app.vorn.test");
  const std::string account = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  EXPECT_EQ(keys.get(account), std::nullopt) << "never set: none, no error";

  keys.set("sk-first", account);
  // Setting an account that already has a value replaces it; it is neither an error nor a second
  // item.
  keys.set("sk-second", account);
  EXPECT_EQ(keys.get(account), "sk-second");

  keys.set("", account);
  EXPECT_EQ(keys.get(account), "") << "the empty text is a value";

  keys.set("密钥-ключ-🔑", account);
  EXPECT_EQ(keys.get(account), "密钥-ключ-🔑");

  keys.delete_(account);
  EXPECT_EQ(keys.get(account), std::nullopt);
  keys.delete_(account);  // nothing there: nothing happens
  keys.delete_("never-set");
  EXPECT_EQ(keys.get(account), std::nullopt);
}

// Both services use the account name "shared", so a back end that looked items up by account alone
// would mix the two keys. deleteAll has to stop at its own service in the same way.
TEST_P(KeychainContract, ServicesAreSeparate) {
  KeychainStore a("service.a");
  KeychainStore b("service.b");
  a.set("key-a", "shared");
  a.set("key-a2", "other");
  b.set("key-b", "shared");
  EXPECT_EQ(a.get("shared"), "key-a");
  EXPECT_EQ(b.get("shared"), "key-b");

  a.deleteAll();
  EXPECT_EQ(a.get("shared"), std::nullopt);
  EXPECT_EQ(a.get("other"), std::nullopt);
  EXPECT_EQ(b.get("shared"), "key-b");
  a.deleteAll();  // nothing left: no error
}

// The last argument names the runs after the back end, as in
// Stores/KeychainContract.ServicesAreSeparate/KeyFile, instead of by number.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainContract,
                         ::testing::Values(Backend::fake, Backend::keyFile, Backend::secretService),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

class KeyFile : public ::testing::Test {
 protected:
  fs::path file() const { return folder_ / "config" / "vorn" / "keychain" / "items.json"; }

  // Declared before store_, whose initializer calls file() and so needs the folder to exist.
  TempFolder folder_;
  FileSecretStore store_{file()};
  ScopedSecretStore scoped_{store_};
  KeychainStore keys_{"svc"};
};

TEST_F(KeyFile, LivesInAPrivateFolderInAPrivateFile) {
  keys_.set("sk-secret", "acct");
  EXPECT_EQ(modeOf(file().parent_path()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  const std::string text = readFile(file());
  // The whole text is compared, so a change of layout shows up here. The value is Base64: the 9
  // bytes of "sk-secret" become the 12 characters c2stc2VjcmV0, with no padding.
  EXPECT_EQ(text, R"({"services":{"svc":{"acct":"c2stc2VjcmV0"}},"version":1})");

  // A folder someone else made wider is narrowed on the next write.
  ::chmod(file().parent_path().c_str(), 0755);
  keys_.set("sk-2", "acct");
  EXPECT_EQ(modeOf(file().parent_path()), 0700u);
}

TEST_F(KeyFile, DefaultLocationFollowsTheConfigurationFolder) {
  FakeProcessInfo process;
  process.variables["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(FileSecretStore::defaultFile(process), fs::path("/cfg/vorn/keychain/items.json"));
}

TEST_F(KeyFile, FailedWriteLeavesThePreviousKeyReadable) {
  keys_.set("sk-old", "acct");
  // Each entry points to a counter of FaultyFileIO, so one loop can break the write, the rename,
  // the sync or the open. The value 1 with failingFromThenOn makes that kind of call fail from its
  // first use on.
  for (auto fault : {&FaultyFileIO::failWriteAt, &FaultyFileIO::failRenameAt, &FaultyFileIO::failSyncAt,
                     &FaultyFileIO::failOpenAt}) {
    FaultyFileIO io;
    io.*fault = 1;
    io.failingFromThenOn = true;
    ScopedFileIO scoped(io);
    EXPECT_EQ(statusOf([&] { keys_.set("sk-new", "acct"); }), -34) << "disk full";
    // An account that did not exist takes part as well: after the failure the old key must be
    // unchanged and the new account must not have appeared.
    EXPECT_EQ(statusOf([&] { keys_.set("sk-new", "other"); }), -34);
    EXPECT_EQ(keys_.get("acct"), "sk-old");
    EXPECT_EQ(keys_.get("other"), std::nullopt);
  }
  EXPECT_EQ(modeOf(file()), 0600u);
  // Four faults with two failed saves each make eight chances to leave a temporary file beside the
  // real one.
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(entry.path(), file()) << "no temporary file left behind";
  }

  FaultyFileIO readOnly;
  readOnly.failRenameAt = 1;
  readOnly.failingFromThenOn = true;
  // A read-only file system gets a status of its own, so it can be told from a full disk.
  readOnly.error = EROFS;
  {
    ScopedFileIO scoped(readOnly);
    EXPECT_EQ(statusOf([&] { keys_.set("sk-new", "acct"); }), -61) << "no write permission";
  }

  // A failure that passes: the update fails and says so, removing nothing; the next
  // save goes in.
  FaultyFileIO once;
  once.failRenameAt = 1;
  ScopedFileIO scoped(once);
  EXPECT_EQ(statusOf([&] { keys_.set("sk-new", "acct"); }), -34);
  // One rename means the save did not quietly try again; the caller learns of the failure and the
  // second set succeeds.
  EXPECT_EQ(once.renames(), 1);
  EXPECT_EQ(keys_.get("acct"), "sk-old");
  keys_.set("sk-new", "acct");
  EXPECT_EQ(keys_.get("acct"), "sk-new");
}

// A file that cannot be understood may still hold keys, so saving fails instead of starting
// afresh. The two deletions return without an error and leave the bytes as they were.
TEST_F(KeyFile, DamagedOrUnreadableFileIsNeverReplaced) {
  const struct {
    const char* name;
    std::string bytes;
  } damaged[] = {
      {"not JSON", "{\"services\":"},
      {"no version", R"({"services":{}})"},
      {"another version", R"({"version":2,"services":{}})"},
      {"a value that is no Base64", R"({"version":1,"services":{"svc":{"acct":"not base64!"}}})"},
      {"a value that is no text", R"({"version":1,"services":{"svc":{"acct":5}}})"},
      {"too deep", R"({"version":1,"services":{"svc":{"acct":[[["x"]]]}}})"},
  };
  for (const auto& row : damaged) {
    writeFile(file(), row.bytes);
    EXPECT_EQ(statusOf([&] { keys_.get("acct"); }), -25295) << row.name;
    EXPECT_EQ(statusOf([&] { keys_.set("sk-new", "acct"); }), -25295) << row.name;
    keys_.delete_("acct");
    keys_.deleteAll();
    EXPECT_EQ(readFile(file()), row.bytes) << row.name;
  }

  fs::remove(file());
  fs::create_directories(file());  // a folder where the file should be
  // A folder cannot be read as a file, which gives -36. The status -25295 above is for content
  // that was read but not understood.
  EXPECT_EQ(statusOf([&] { keys_.get("acct"); }), -36);
  EXPECT_EQ(statusOf([&] { keys_.set("sk", "acct"); }), -36);
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(KeyFile, StoredBytesThatAreNoTextFailToDecode) {
  // The Base64 is valid: "/" is 63 and "w" is 48, which give eight one-bits. The file is therefore
  // accepted, and get fails only when the byte has to become text, with -26275 instead of -25295.
  writeFile(file(), R"({"version":1,"services":{"svc":{"acct":"/w=="}}})");  // 0xFF
  EXPECT_EQ(statusOf([&] { keys_.get("acct"); }), -26275);
}

TEST(KeychainStatuses, AFailedUpdateIsReportedAndRemovesNothing) {
  FakeSecretStore fake;
  ScopedSecretStore scoped(fake);
  KeychainStore keys("svc");
  keys.set("v1", "a");
  keys.set("v2", "a");
  EXPECT_EQ(keys.get("a"), "v2");

  // An item the update cannot change is left as it is, whatever the status: removed to
  // make room, it would be lost whenever the add failed too.
  for (const std::int32_t status : {-25308, SecretStatus::diskFull, SecretStatus::userCanceled}) {
    fake.failUpdate = status;
    // The add is made to fail too. An update done by removing the item and adding it again would
    // then lose "v2", which the get below would reveal.
    fake.failAdd = status;
    EXPECT_EQ(statusOf([&] { keys.set("v3", "a"); }), status);
    fake.failUpdate = fake.failAdd = SecretStatus::success;
    EXPECT_EQ(keys.get("a"), "v2");
  }

  // "b" was never set, so this save has to add an item and meets the failure of the add, not of
  // the update.
  fake.failAdd = -25293;
  EXPECT_EQ(statusOf([&] { keys.set("v", "b"); }), -25293);
  fake.failAdd = SecretStatus::success;

  fake.failCopy = -25308;
  EXPECT_EQ(statusOf([&] { keys.get("a"); }), -25308);
  fake.failCopy = SecretStatus::success;

  fake.failRemove = -25308;
  // Neither deletion reports the failed removal, and the item is still there once the fault is
  // cleared.
  keys.delete_("a");
  keys.deleteAll();
  fake.failRemove = SecretStatus::success;
  EXPECT_EQ(keys.get("a"), "v2");

  // Put into the fake directly, past KeychainStore. C3 opens a two-byte character, but 28 cannot
  // continue one, so the bytes are no UTF-8 and get fails to decode them.
  fake.put("svc", "raw", std::string("\xC3\x28", 2));
  EXPECT_EQ(statusOf([&] { keys.get("raw"); }), -26275);
  EXPECT_EQ(KeychainStore::KeychainError({-26275}), KeychainStore::KeychainError({-26275}));
}

}  // namespace
}  // namespace vorn
