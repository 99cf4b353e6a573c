// Which store the user's keys go to, and the move from the key file into the secret
// service.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeSecretStore.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/Linux/MigratingSecretStore.hpp"
#include "Platform/Linux/UserSecretStore.hpp"
#include "Services/KeychainStore.hpp"
#include "prefs/PrivateKeyring.hpp"
#include "support/Environment.hpp"
#include "support/LogCapture.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Backend = SecretStoreChoice::Backend;
using Reason = SecretStoreChoice::Reason;
using testing::KeyringTest;
using testing::PrivateKeyring;
using testing::TempFolder;

// Checks how UserSecretStore picks between the secret service and the key file, and how keys move
// from the file into the service without a value being lost or an old one coming back. The first
// tests offer session buses that are absent, dead or silent and expect the key file. The keyring
// tests put entries in the file, build the store, which moves them at once, and then look at both
// sides. The last group drives MigratingSecretStore alone, with a fake service and failing
// renames, and in places builds a second store to play the next launch.
constexpr std::chrono::milliseconds kShortLimit{300};

// A listening socket that accepts connections into its queue and never says a word.
class SilentSocket {
 public:
  explicit SilentSocket(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied into a zeroed struct, so the path keeps its
    // terminating null.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The kernel completes a connect as soon as the socket listens, so a client gets as far as the
    // handshake and waits there.
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  // Closing does not remove the socket file; the temporary folder around it does that.
  ~SilentSocket() { ::close(fd_); }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A peer on the bus that owns the secret service's name and drops every call to it.
class SilentService {
 public:
  explicit SilentService(const std::string& address) {
    // A private connection, not the shared one of the process. The message bus flag makes GDBus
    // say Hello to the bus, which gives this peer the unique name it needs before it can ask for
    // another.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) return;
    // GDBus can end the whole process when a bus connection closes, and the test program has to
    // outlive this one.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Installed before the name is requested, so that no call to the name can arrive while calls
    // are still answered.
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          // Without the filter GDBus would answer a call to an unknown object with an error, and
          // the caller would not be kept waiting. Returning null drops the message, and the filter
          // owns it, hence the unref. Replies have to pass, or RequestName below would wait in
          // vain for its own.
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply) {
      g_variant_get(reply, "(u)", &owned_);
      g_variant_unref(reply);
    }
  }
  ~SilentService() {
    if (connection_) g_object_unref(connection_);
  }
  // owned_ is the bus's reply to the request and stays 0 when the connection or the call failed,
  // so this is false in those cases too.
  bool ownsTheName() const { return owned_ == 1; }

 private:
  GDBusConnection* connection_ = nullptr;
  guint32 owned_ = 0;
};

// The environment of a user whose files live in `folder`.
FakeProcessInfo userIn(const fs::path& folder, std::optional<std::string> bus) {
  FakeProcessInfo process;
  process.home = folder / "home";
  process.variables["XDG_CONFIG_HOME"] = (folder / "config").string();
  process.variables["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
  // Left unset for nullopt. The store then looks for a socket named bus in the runtime folder,
  // which userIn does not create, so the user has no session bus.
  if (bus) process.variables["DBUS_SESSION_BUS_ADDRESS"] = *bus;
  return process;
}

std::vector<FileSecretStore::Item> itemsOf(FileSecretStore& file) {
  std::vector<FileSecretStore::Item> items;
  EXPECT_EQ(file.list(items), SecretStatus::success);
  return items;
}

// Saves through the store, then reads the key file with a FileSecretStore of its own, so the key
// is shown to be on disk under XDG_CONFIG_HOME and not just in the store's memory. The inner block
// ends the scope before that.
void expectKeysInTheFile(UserSecretStore& store, const fs::path& folder) {
  {
    ScopedSecretStore scoped(store);
    KeychainStore("svc").set("sk-file", "acct");
    EXPECT_EQ(KeychainStore("svc").get("acct"), "sk-file");
  }
  FileSecretStore file(folder / "config" / "vorn" / "keychain" / "items.json");
  const auto items = itemsOf(file);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, "sk-file");
}

TEST(SessionBus, AddressFromTheEnvironment) {
  TempFolder folder;
  // The space is there for the escaping: in a D-Bus address it has to be written as %20, so "run
  // time/bus" becomes "run%20time/bus".
  const fs::path runtime = folder / "run time";
  fs::create_directories(runtime);
  const fs::path plain = folder / "plain";
  fs::create_directories(plain);
  testing::writeFile(plain / "bus", "not a socket");
  SilentSocket socket(runtime / "bus");

  // A variable that is set and not empty is returned as it stands, while the fallback has to be a
  // real socket: the plain file named bus gives no address.
  const struct {
    const char* name;
    std::optional<std::string> bus;
    std::optional<fs::path> runtime;
    std::optional<std::string> expected;
  } rows[] = {
      {"the variable wins", "unix:path=/elsewhere", runtime, "unix:path=/elsewhere"},
      {"an empty variable counts as none", "", runtime, "unix:path=" + folder.path().string() + "/run%20time/bus"},
      {"the user bus socket", std::nullopt, runtime, "unix:path=" + folder.path().string() + "/run%20time/bus"},
      {"a file that is no socket", std::nullopt, plain, std::nullopt},
      {"a runtime folder without a bus", std::nullopt, folder / "nowhere", std::nullopt},
      {"no runtime folder", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    FakeProcessInfo process;
    if (row.bus) process.variables["DBUS_SESSION_BUS_ADDRESS"] = *row.bus;
    if (row.runtime) process.variables["XDG_RUNTIME_DIR"] = row.runtime->string();
    EXPECT_EQ(SecretServiceStore::sessionBusAddress(process), row.expected) << row.name;
  }
}

TEST(UserSecretStore, WithoutASessionBusKeysStayInTheKeyFile) {
  TempFolder folder;
  fs::create_directories(folder / "runtime");
  SilentSocket silent(folder / "silent");
  const struct {
    const char* name;
    std::optional<std::string> bus;
    Reason reason;
  } rows[] = {
      {"no session bus", std::nullopt, Reason::noSessionBus},
      {"a bus address where nothing listens", "unix:path=" + (folder / "gone").string(), Reason::busUnreachable},
      {"an address that is no address", "nonsense", Reason::busUnreachable},
      // Without a limit of its own this would wait for ever: the bus's handshake has none.
      {"a socket that never answers", silent.address(), Reason::noAnswer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder user;
    // The choice is made in the constructor, so backend, reason and waiting time can be read
    // straight away.
    UserSecretStore store(userIn(user.path(), row.bus), kShortLimit);
    EXPECT_EQ(store.choice().backend, Backend::keyFile);
    EXPECT_EQ(store.choice().reason, row.reason);
    // The wait goes into the test report and is not compared with the limit, so a slow machine
    // does not fail the row.
    RecordProperty(row.name, static_cast<int>(store.choice().waited.count()));
    expectKeysInTheFile(store, user.path());
  }
}

class BusWithoutKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional lets the bus start in SetUp, where one that fails to start can still skip the
    // test.
    bus_.emplace(PrivateKeyring::Start::busOnly);
    if (!bus_->running()) GTEST_SKIP() << bus_->failure();
  }
  std::optional<PrivateKeyring> bus_;
  TempFolder user_;
};

TEST_F(BusWithoutKeyring, NoServiceOnTheBusKeepsTheKeyFile) {
  UserSecretStore store(userIn(user_.path(), bus_->address()), kShortLimit);
  EXPECT_EQ(store.choice().backend, Backend::keyFile);
  // Here the name has no owner at all, which is told apart from an owner that stays silent, as in
  // the next test.
  EXPECT_EQ(store.choice().reason, Reason::noService);
  expectKeysInTheFile(store, user_.path());
}

TEST_F(BusWithoutKeyring, AServiceThatNeverAnswersIsLeftWithinTheLimit) {
  SilentService silent(bus_->address());
  // Without the name this would be the case of a bus with no service, and the reason checked below
  // would be the wrong one.
  ASSERT_TRUE(silent.ownsTheName());
  UserSecretStore store(userIn(user_.path(), bus_->address()), kShortLimit);
  EXPECT_EQ(store.choice().backend, Backend::keyFile);
  EXPECT_EQ(store.choice().reason, Reason::noAnswer);
  RecordProperty("waitedMs", static_cast<int>(store.choice().waited.count()));
  expectKeysInTheFile(store, user_.path());
}

class KeyFileMove : public KeyringTest {
 protected:
  // Has to be the path that UserSecretStore derives from the XDG_CONFIG_HOME set in userIn; at
  // another path the move would find no entries.
  fs::path keyFilePath() const { return user_ / "config" / "vorn" / "keychain" / "items.json"; }
  FakeProcessInfo user() { return userIn(user_.path(), keyring().address()); }
  // Call it before building the UserSecretStore: the move takes place in that constructor. The
  // counts of 3 in the tests are these entries, which span two services and include a value
  // outside ASCII.
  void writeKeyFile() {
    FileSecretStore file(keyFilePath());
    ASSERT_EQ(file.add("app.vorn.summary", "A", "sk-secret-a"), SecretStatus::success);
    ASSERT_EQ(file.add("app.vorn.summary", "B", "sk-secret-b"), SecretStatus::success);
    ASSERT_EQ(file.add("other.service", "C", "密钥-c"), SecretStatus::success);
  }
  std::string lookup(const std::string& service, const std::string& account) {
    return keyring().run({"secret-tool", "lookup", "service", service, "account", account}).output;
  }

  TempFolder user_;
};

TEST_F(KeyFileMove, KeysMoveIntoTheServiceAndLeaveTheFile) {
  writeKeyFile();
  UserSecretStore store(user(), std::chrono::seconds(10));
  EXPECT_EQ(store.choice().backend, Backend::secretService);
  EXPECT_EQ(store.choice().reason, Reason::serviceAnswered);
  EXPECT_EQ(store.choice().moved, 3);
  EXPECT_EQ(store.choice().keptInFile, 0);

  // A second FileSecretStore on the same path, so the check looks at the file and not at what the
  // first store remembers.
  FileSecretStore file(keyFilePath());
  EXPECT_TRUE(itemsOf(file).empty());
  EXPECT_EQ(lookup("app.vorn.summary", "A"), "sk-secret-a");
  EXPECT_EQ(lookup("app.vorn.summary", "B"), "sk-secret-b");
  EXPECT_EQ(lookup("other.service", "C"), "密钥-c");

  ScopedSecretStore scoped(store);
  EXPECT_EQ(KeychainStore("app.vorn.summary").get("A"), "sk-secret-a");
  KeychainStore("app.vorn.summary").set("sk-new", "D");
  EXPECT_TRUE(itemsOf(file).empty()) << "new keys go to the service only";
  EXPECT_EQ(lookup("app.vorn.summary", "D"), "sk-new");
}

TEST_F(KeyFileMove, AServiceThatRefusesLeavesTheKeysInTheFile) {
  writeKeyFile();
  const std::string before = testing::readFile(keyFilePath());
  keyring().lockDefaultCollection();  // and no one to unlock it

  UserSecretStore store(user(), std::chrono::seconds(10));
  // A locked keyring still counts as a service that answers, so the backend does not fall back to
  // the key file; the three keys merely wait there.
  EXPECT_EQ(store.choice().backend, Backend::secretService);
  EXPECT_EQ(store.choice().moved, 0);
  EXPECT_EQ(store.choice().keptInFile, 3);
  EXPECT_EQ(testing::readFile(keyFilePath()), before) << "every key still in the file";
  EXPECT_TRUE(keyring().itemPaths({{"service", "app.vorn.summary"}}).empty());

  // Still readable: from the file, while the service keeps refusing it.
  ScopedSecretStore scoped(store);
  EXPECT_EQ(KeychainStore("app.vorn.summary").get("B"), "sk-secret-b");
  // Reading a waiting key tries to move it too. The service refuses once more, and the file has to
  // come out of that attempt byte for byte the same.
  EXPECT_EQ(testing::readFile(keyFilePath()), before);
}

TEST_F(KeyFileMove, TheUsersStoreIsChosenOnceAndSaysSoOnce) {
  writeKeyFile();
  // The process's own environment, as the user's store reads it.
  testing::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", keyring().address());
  testing::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", (user_ / "config").string());
  testing::LogCapture log;

  // No ScopedSecretStore here: the calls go to the store of the process, which is chosen on first
  // use. The key file, the environment and the log capture therefore have to be in place before
  // the first get.
  KeychainStore keys("app.vorn.summary");
  EXPECT_EQ(keys.get("A"), "sk-secret-a");
  keys.set("sk-secret-e", "E");
  EXPECT_EQ(keys.get("E"), "sk-secret-e");
  ASSERT_TRUE(SecretStore::systemChoice());
  EXPECT_EQ(SecretStore::systemChoice()->backend, Backend::secretService);

  std::vector<std::string> chosen;
  for (const auto& message : log.messages("persistence")) {
    if (message.rfind("keychain.store", 0) == 0) chosen.push_back(message);
  }
  // Three calls went through the store, but the choice is made and logged with the first alone.
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_NE(chosen[0].find("backend=secretService reason=serviceAnswered waited="), std::string::npos) << chosen[0];
  EXPECT_NE(chosen[0].find(" moved=3 keptInFile=0 keyFileStatus=0"), std::string::npos) << chosen[0];
  EXPECT_NE(log.file().find(R"("event":"keychain.store")"), std::string::npos);
  // The keys A, B and E have values that begin with sk-secret, so one search finds a leak of any
  // of them, here in the messages and below in the log file.
  for (const auto& message : log.allMessages()) EXPECT_EQ(message.text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(log.file().find("sk-secret"), std::string::npos);
}

// A key waiting in the key file because the keyring did not take it at launch, saved again
// (a profile edit) while the keyring still cannot take it: locked with no one to unlock
// it, refusing new items (no collection to put them in), or gone with its session.
TEST(WaitingKey, SavedAgainWhileTheKeyringCannotTakeItKeepsItsValue) {
  enum class Trouble { locked, refusing, gone };
  const struct {
    const char* name;
    Trouble trouble;
    // What the keyring answers to a write in this state; the log message has to quote it.
    std::int32_t serviceStatus;
  } rows[] = {
      {"locked", Trouble::locked, SecretStatus::userCanceled},
      {"refusing", Trouble::refusing, SecretStatus::noDefaultKeychain},
      {"gone", Trouble::gone, SecretStatus::notAvailable},
  };
  // Whether this machine can run a keyring at all is asked once, before any row: a row's
  // keyring that then fails to start fails the test rather than skipping the rows after
  // ones that passed.
  {
    const PrivateKeyring probe;
    if (!probe.running()) GTEST_SKIP() << probe.failure();
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PrivateKeyring keyring(row.trouble == Trouble::refusing ? PrivateKeyring::Start::busAndEmptyKeyring
                                                            : PrivateKeyring::Start::busAndKeyring);
    ASSERT_TRUE(keyring.running()) << keyring.failure();
    TempFolder user;
    FileSecretStore file(user / "config" / "vorn" / "keychain" / "items.json");
    ASSERT_EQ(file.add("app.vorn.summary", "A", "sk-secret-a"), SecretStatus::success);
    // The row "gone" is locked as well, although its trouble comes later: with an open keyring the
    // key would move while the store is built, and none would be waiting. The row "refusing" has
    // no collection to lock.
    if (row.trouble != Trouble::refusing) keyring.lockDefaultCollection();
    // Gives the value when the file holds exactly one item and otherwise a text such as "0 items",
    // so a failed comparison says what was there.
    const auto fileHolds = [&file] {
      const auto items = itemsOf(file);
      return items.size() == 1 ? items[0].data : std::to_string(items.size()) + " items";
    };
    testing::LogCapture log;
    {
      UserSecretStore store(userIn(user.path(), keyring.address()), std::chrono::seconds(10));
      ASSERT_EQ(store.choice().backend, Backend::secretService);
      EXPECT_EQ(store.choice().keptInFile, 1);
      // Stopped only once the store is built: with the bus gone earlier, the choice would have
      // been the key file and not the service.
      if (row.trouble == Trouble::gone) keyring.stopSession();
      ScopedSecretStore scoped(store);
      KeychainStore keys("app.vorn.summary");

      // First the value the file already holds, then a changed one. Both saves have to succeed for
      // the caller although the keyring takes neither.
      EXPECT_NO_THROW(keys.set("sk-secret-a", "A"));
      EXPECT_EQ(fileHolds(), "sk-secret-a");
      EXPECT_NO_THROW(keys.set("sk-secret-a2", "A"));
      EXPECT_EQ(fileHolds(), "sk-secret-a2");
      EXPECT_EQ(keys.get("A"), "sk-secret-a2");
    }
    std::vector<std::string> kept;
    for (const auto& message : log.messages("persistence")) {
      if (message.rfind("keychain.keptInFile", 0) == 0) kept.push_back(message);
    }
    // A lower bound, because only the two saves are sure to log; whether the read adds a message
    // is left open.
    ASSERT_GE(kept.size(), 2u) << "each save kept in the file says so";
    EXPECT_NE(kept[0].find("serviceStatus=" + std::to_string(row.serviceStatus)), std::string::npos) << kept[0];
    for (const auto& message : log.allMessages()) EXPECT_EQ(message.text.find("sk-secret"), std::string::npos);

    // With the keyring back, the next launch moves the newest value in.
    if (row.trouble == Trouble::gone) {
      keyring.startSession();
    } else {
      // After the restart both remaining rows have a default keyring that takes new items, which
      // the move below depends on.
      keyring.restartKeyring();
    }
    ASSERT_TRUE(keyring.running()) << keyring.failure();
    // Has to come before the next store is built, since that constructor moves the key in and the
    // item would then be there.
    EXPECT_TRUE(keyring.itemPaths({{"service", "app.vorn.summary"}}).empty()) << "the keyring never held it";
    UserSecretStore next(userIn(user.path(), keyring.address()), std::chrono::seconds(10));
    EXPECT_EQ(next.choice().moved, 1);
    EXPECT_TRUE(itemsOf(file).empty());
    EXPECT_EQ(keyring.run({"secret-tool", "lookup", "service", "app.vorn.summary", "account", "A"}).output,
              "sk-secret-a2");
  }
}

// The move, with the service's failures injected.
class Migration : public ::testing::Test {
 protected:
  fs::path file() const { return folder_ / "items.json"; }

  // The order of these members matters: the key file takes its path from the folder, and the
  // migrating store is built on the service and the key file. On the way out the folder goes last.
  TempFolder folder_;
  FileSecretStore keyFile_{file()};
  FakeSecretStore service_;
  MigratingSecretStore store_{service_, keyFile_};
};

// A service that notes, at each write it takes, whether the key file still held the key.
class WatchingService final : public SecretStore {
 public:
  WatchingService(SecretStore& inner, FileSecretStore& keyFile) : inner_(inner), keyFile_(keyFile) {}
  std::vector<bool> fileHeldItWhenWritten;

  std::int32_t update(std::string_view s, std::string_view a, std::string_view d) override {
    // Noted before the call is passed on, so a write the inner service refuses counts as an
    // attempt too. Reads and removals are not noted.
    note(s, a);
    return inner_.update(s, a, d);
  }
  std::int32_t add(std::string_view s, std::string_view a, std::string_view d) override {
    note(s, a);
    return inner_.add(s, a, d);
  }
  std::int32_t copy(std::string_view s, std::string_view a, std::string& d) override { return inner_.copy(s, a, d); }
  std::int32_t remove(std::string_view s, std::string_view a) override { return inner_.remove(s, a); }
  std::int32_t removeAll(std::string_view s) override { return inner_.removeAll(s); }

 private:
  void note(std::string_view s, std::string_view a) {
    std::string ignored;
    fileHeldItWhenWritten.push_back(keyFile_.copy(s, a, ignored) == SecretStatus::success);
  }
  SecretStore& inner_;
  FileSecretStore& keyFile_;
};

TEST_F(Migration, TheFileEntryGoesOnlyOnceTheServiceHoldsTheKey) {
  const struct {
    const char* name;
    std::int32_t failUpdate = SecretStatus::success;
    std::int32_t failAdd = SecretStatus::success;
    int failRenameAt = 0;  // of the key file, once the service took the key
    bool moved;
    bool inServiceAfter;
  } rows[] = {
      {"the service takes it", 0, 0, 0, true, true},
      {"the service cannot store it", 0, SecretStatus::ioError, 0, false, false},
      {"the service stays locked", SecretStatus::userCanceled, SecretStatus::userCanceled, 0, false, false},
      {"the service is gone", SecretStatus::notAvailable, SecretStatus::notAvailable, 0, false, false},
      {"the key file cannot be rewritten", 0, 0, 1, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    FileSecretStore keyFile(folder / "items.json");
    ASSERT_EQ(keyFile.add("svc", "acct", "sk-1"), SecretStatus::success);
    FakeSecretStore fake;
    fake.failUpdate = row.failUpdate;
    // With failUpdate at 0 the fake answers as usual, itemNotFound for a key it does not hold, so
    // the store goes on to add. That is how a row with failAdd alone reaches its error.
    fake.failAdd = row.failAdd;
    WatchingService service(fake, keyFile);
    MigratingSecretStore store(service, keyFile);
    FaultyFileIO io;
    io.failRenameAt = row.failRenameAt;
    std::optional<ScopedFileIO> faults;
    // Put in place after the entry was written: the count of renames then starts with the move,
    // and failure 1 hits the removal of the entry and not the set-up.
    if (row.failRenameAt) faults.emplace(io);

    const auto moved = store.moveAll();
    EXPECT_EQ(moved.moved, row.moved ? 1 : 0);
    // When the rename fails the key is in both stores. It counts as kept, because its entry is
    // still in the file and the next move has to deal with it.
    EXPECT_EQ(moved.keptInFile, row.moved ? 0 : 1);
    for (bool held : service.fileHeldItWhenWritten) EXPECT_TRUE(held) << "the file kept it while the service wrote";
    std::string data;
    EXPECT_EQ(keyFile.copy("svc", "acct", data), row.moved ? SecretStatus::itemNotFound : SecretStatus::success);
    EXPECT_EQ(fake.count(), row.inServiceAfter ? 1u : 0u);
    // Whatever happened, the key is still there to read.
    faults.reset();
    // With the failures lifted the read has to find sk-1 wherever the move left it: in the
    // service, in the file or in both.
    fake.failUpdate = fake.failAdd = SecretStatus::success;
    EXPECT_EQ(store.copy("svc", "acct", data), SecretStatus::success);
    EXPECT_EQ(data, "sk-1");
  }
}

TEST_F(Migration, AKeyLeftInTheFileMovesWhenItIsUsed) {
  ASSERT_EQ(keyFile_.add("svc", "read", "sk-read"), SecretStatus::success);
  ASSERT_EQ(keyFile_.add("svc", "written", "sk-old"), SecretStatus::success);
  ASSERT_EQ(keyFile_.add("svc", "removed", "sk-gone"), SecretStatus::success);
  ASSERT_EQ(keyFile_.add("svc", "stale", "sk-stale"), SecretStatus::success);
  std::string data;

  EXPECT_EQ(store_.copy("svc", "read", data), SecretStatus::success);
  EXPECT_EQ(data, "sk-read");
  EXPECT_EQ(service_.copy("svc", "read", data), SecretStatus::success) << "moved on reading";

  // The key store's set: an update, which finds the key in the file.
  EXPECT_EQ(store_.update("svc", "written", "sk-new"), SecretStatus::success);
  EXPECT_EQ(service_.copy("svc", "written", data), SecretStatus::success);
  EXPECT_EQ(data, "sk-new");

  // The service never held this key. Its itemNotFound is not passed on, because the entry removed
  // from the file makes the call a success.
  EXPECT_EQ(store_.remove("svc", "removed"), SecretStatus::success);
  EXPECT_EQ(store_.copy("svc", "removed", data), SecretStatus::itemNotFound);

  // A value added to the service leaves no older one behind in the file.
  EXPECT_EQ(store_.add("svc", "stale", "sk-fresh"), SecretStatus::success);
  // The four entries have left in four ways: one moved by a read, one by an update, one deleted,
  // and one dropped because add gave the service a newer value.
  EXPECT_TRUE(itemsOf(keyFile_).empty());

  // A key waiting in the file is read from there whatever the service says: the file
  // never holds an older value than the service.
  ASSERT_EQ(keyFile_.add("svc", "kept", "sk-kept"), SecretStatus::success);
  // The writes are refused along with the reads, so the read below cannot move the key and it
  // stays in the file for removeAll.
  service_.failCopy = service_.failUpdate = service_.failAdd = SecretStatus::userCanceled;
  EXPECT_EQ(store_.copy("svc", "kept", data), SecretStatus::success);
  EXPECT_EQ(data, "sk-kept");
  EXPECT_EQ(store_.copy("svc", "nowhere", data), SecretStatus::userCanceled) << "nor is a failing service hidden";
  service_.failCopy = service_.failUpdate = service_.failAdd = SecretStatus::success;

  // The service now holds three keys and the file the one named kept, so success means both were
  // emptied. The second call finds nothing in either and reports itemNotFound.
  EXPECT_EQ(store_.removeAll("svc"), SecretStatus::success);
  EXPECT_EQ(service_.count(), 0u);
  EXPECT_TRUE(itemsOf(keyFile_).empty());
  EXPECT_EQ(store_.removeAll("svc"), SecretStatus::itemNotFound);
}

// What the two stores hold for one account: the service's item and the file's entry
// ("" for none).
struct Held {
  std::string service;
  std::string file;
  friend bool operator==(const Held&, const Held&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Held& held) {
    return out << "{service \"" << held.service << "\", file \"" << held.file << "\"}";
  }
};

// Asks the two stores directly, because a copy through MigratingSecretStore would move the key and
// change what is being looked at. The statuses are ignored: a missing item shows as the empty
// string.
Held heldBy(FakeSecretStore& service, FileSecretStore& keyFile) {
  Held held;
  service.copy("svc", "acct", held.service);
  keyFile.copy("svc", "acct", held.file);
  return held;
}

TEST_F(Migration, AKeyFileThatCannotBeRewrittenNeverBringsBackAnOldValueOrADeletedKey) {
  enum class Change { save, remove };
  // The rows follow from the order of the steps. A save of a key with an entry in the file writes
  // the new value there (rename 1), then to the service, then drops the entry (rename 2). A delete
  // clears the file first and the service after. So with rename 1 failing the service is
  // untouched, and with rename 2 failing both hold sk-new.
  const struct {
    const char* name;
    Held before;
    Change change;
    int failRenameAt;  // of the key file: 1 its first rewrite, 2 its second
    std::int32_t status;
    Held after;        // right after the change
    Held nextLaunch;   // once the next launch has moved what the file held
  } rows[] = {
      {"a waiting key saved, the file cannot be rewritten", {"", "sk-old"}, Change::save, 1, SecretStatus::diskFull,
       {"", "sk-old"}, {"sk-old", ""}},
      {"a waiting key saved, its entry cannot be removed", {"", "sk-old"}, Change::save, 2, SecretStatus::success,
       {"sk-new", "sk-new"}, {"sk-new", ""}},
      {"a moved key whose entry stayed, saved again", {"sk-old", "sk-old"}, Change::save, 2, SecretStatus::success,
       {"sk-new", "sk-new"}, {"sk-new", ""}},
      {"a key in both, deleted, the file cannot be rewritten", {"sk-old", "sk-old"}, Change::remove, 1,
       SecretStatus::diskFull, {"sk-old", "sk-old"}, {"sk-old", ""}},
      {"a waiting key deleted", {"", "sk-old"}, Change::remove, 0, SecretStatus::success, {"", ""}, {"", ""}},
      {"a key in both deleted", {"sk-old", "sk-old"}, Change::remove, 0, SecretStatus::success, {"", ""}, {"", ""}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    FileSecretStore keyFile(folder / "items.json");
    FakeSecretStore service;
    if (!row.before.service.empty()) service.put("svc", "acct", row.before.service);
    if (!row.before.file.empty()) {
      ASSERT_EQ(keyFile.add("svc", "acct", row.before.file), SecretStatus::success);
    }
    {
      MigratingSecretStore store(service, keyFile);
      FaultyFileIO io;
      io.failRenameAt = row.failRenameAt;
      // Installed after the entry was written, so rename 1 is the first one that the save or the
      // delete itself causes.
      ScopedFileIO faults(io);
      const std::int32_t status =
          row.change == Change::save ? store.update("svc", "acct", "sk-new") : store.remove("svc", "acct");
      EXPECT_EQ(status, row.status);
      EXPECT_EQ(heldBy(service, keyFile), row.after);
    }
    // The faults ended with the block above, so this launch can rewrite the file. Its move writes
    // the file's value over the service's, which is why the file must not hold an older one.
    MigratingSecretStore nextLaunch(service, keyFile);
    nextLaunch.moveAll();
    // After a delete that reported diskFull the key is still there, as the caller was told; after
    // one that reported success it does not come back.
    EXPECT_EQ(heldBy(service, keyFile), row.nextLaunch);
  }
}

TEST_F(Migration, ASaveTheServiceRefusesIsKeptInTheFile) {
  const std::int32_t refusals[] = {SecretStatus::userCanceled, SecretStatus::notAvailable,
                                   SecretStatus::noDefaultKeychain, SecretStatus::ioError};
  for (const std::int32_t refusal : refusals) {
    SCOPED_TRACE(refusal);
    TempFolder folder;
    FileSecretStore keyFile(folder / "items.json");
    FakeSecretStore service;
    service.put("svc", "acct", "sk-old");
    MigratingSecretStore store(service, keyFile);
    service.failUpdate = service.failAdd = service.failCopy = refusal;
    // Success although the service refused: the value went into the key file, which had no entry
    // for this account before.
    EXPECT_EQ(store.update("svc", "acct", "sk-new"), SecretStatus::success);
    EXPECT_EQ(store.add("svc", "other", "sk-other"), SecretStatus::success);
    // heldBy reads the service through copy, which would be refused as well, so the failures have
    // to be lifted first.
    service.failUpdate = service.failAdd = service.failCopy = SecretStatus::success;
    // The service still has the old value, so the file's entry is the newer one and has to win.
    // The round brackets keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(heldBy(service, keyFile), (Held{"sk-old", "sk-new"}));
    // The newer value is the one read, and the one the service gets.
    std::string data;
    EXPECT_EQ(store.copy("svc", "acct", data), SecretStatus::success);
    EXPECT_EQ(data, "sk-new");
    // The read above did more than return sk-new: it wrote the value over sk-old in the service
    // and then dropped the entry.
    EXPECT_EQ(heldBy(service, keyFile), (Held{"sk-new", ""}));
    EXPECT_EQ(store.copy("svc", "other", data), SecretStatus::success);
    EXPECT_EQ(data, "sk-other");
  }
  // A refusal the file cannot take either is reported as the service's.
  FakeSecretStore service;
  service.failUpdate = SecretStatus::userCanceled;
  FaultyFileIO io;
  io.failRenameAt = 1;
  ScopedFileIO faults(io);
  MigratingSecretStore refusing(service, keyFile_);
  EXPECT_EQ(refusing.update("svc", "b", "sk"), SecretStatus::userCanceled);
}

TEST_F(Migration, ADeclinedUnlockIsAskedForOnce) {
  ASSERT_EQ(keyFile_.add("svc", "a", "sk-a"), SecretStatus::success);
  ASSERT_EQ(keyFile_.add("svc", "b", "sk-b"), SecretStatus::success);
  service_.failUpdate = SecretStatus::userCanceled;
  WatchingService watching(service_, keyFile_);
  MigratingSecretStore store(watching, keyFile_);
  const auto moved = store.moveAll();
  EXPECT_EQ(moved.keptInFile, 2);
  // The first key is refused at update, and no add follows. The move then stops asking, so the
  // second key is counted as kept without the service being called for it.
  EXPECT_EQ(watching.fileHeldItWhenWritten.size(), 1u) << "one attempt, one prompt";
  EXPECT_EQ(itemsOf(keyFile_).size(), 2u);
}

TEST_F(Migration, ADamagedKeyFileIsLeftAsItIs) {
  testing::writeFile(file(), "{\"services\":");
  const auto moved = store_.moveAll();
  EXPECT_EQ(moved.keyFileStatus, SecretStatus::damagedStore);
  // Nothing can be counted in a file that cannot be read; the trouble shows in keyFileStatus
  // alone, not in the two counts.
  EXPECT_EQ(moved.moved + moved.keptInFile, 0);
  std::string data;
  EXPECT_EQ(store_.copy("svc", "acct", data), SecretStatus::itemNotFound);
  EXPECT_EQ(store_.add("svc", "acct", "sk"), SecretStatus::success) << "the service works all the same";
  // Neither the move nor the read nor the add has rewritten the damaged file, so whatever can
  // still be made out in it is not lost.
  EXPECT_EQ(testing::readFile(file()), "{\"services\":");
}

}  // namespace
}  // namespace vorn
