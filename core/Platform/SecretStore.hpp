#pragma once
// The store of short secrets (API keys): items of bytes found by a service name and an
// account name, with the keychain's status codes. Code reaches it through
// SecretStore::current(): on Linux the desktop's secret service when one answers on the
// session bus, else a file of the user's own (see UserSecretStore); in tests a
// FakeSecretStore, a FileSecretStore on a temporary folder or a SecretServiceStore on a
// private bus (ScopedSecretStore).
//
// Every operation answers a status and never throws. Safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

namespace SecretStatus {
inline constexpr std::int32_t success = 0;
// No item matches.
inline constexpr std::int32_t itemNotFound = -25300;
// add() found an item of that service and account already.
inline constexpr std::int32_t duplicateItem = -25299;
// Data that cannot be decoded (a value that is no UTF-8 text, for the key store).
inline constexpr std::int32_t decode = -26275;
// The store's file is damaged: it is left as it is, and nothing is read from or written to it.
inline constexpr std::int32_t damagedStore = -25295;
// The store cannot be read or written (an I/O error, a folder in the file's place).
inline constexpr std::int32_t ioError = -36;
// The disk is full.
inline constexpr std::int32_t diskFull = -34;
// The store's file or folder may not be written.
inline constexpr std::int32_t writePermission = -61;
// The store is locked and stays locked: the person declined to unlock it, or no unlock
// prompt could be shown.
inline constexpr std::int32_t userCanceled = -128;
// The store's service does not answer (gone from the bus, or no reply in time).
inline constexpr std::int32_t notAvailable = -25291;
// The store has no default collection to put a new item in, and none could be made.
inline constexpr std::int32_t noDefaultKeychain = -25307;
}  // namespace SecretStatus

// How the user's store was chosen, once per process, the first time it was needed.
struct SecretStoreChoice {
  enum class Backend { secretService, keyFile };
  enum class Reason {
    serviceAnswered,  // a secret service answered on the session bus
    noSessionBus,     // the environment names no session bus
    busUnreachable,   // the session bus could not be reached
    noService,        // the bus answered that no secret service is there
    noAnswer,         // nothing answered within the limit
  };

  Backend backend = Backend::keyFile;
  Reason reason = Reason::noSessionBus;
  // How long asking the session bus took.
  std::chrono::milliseconds waited{0};
  // Keys moved from the key file into the secret service, and keys left in the file
  // because the service did not take them (they move on a later use).
  int moved = 0;
  int keptInFile = 0;
  // The key file's status when it could not be read for moving (damaged, unreadable);
  // success otherwise, a missing file included.
  std::int32_t keyFileStatus = 0;
};

// Fixed words for the log.
std::string_view logTagValue(SecretStoreChoice::Backend backend);
std::string_view logTagValue(SecretStoreChoice::Reason reason);

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Replaces the data of the existing item; itemNotFound when there is none.
  virtual std::int32_t update(std::string_view service, std::string_view account, std::string_view data) = 0;
  // Adds an item; duplicateItem when there is one already.
  virtual std::int32_t add(std::string_view service, std::string_view account, std::string_view data) = 0;
  // The item's data into `data`; itemNotFound when there is none.
  virtual std::int32_t copy(std::string_view service, std::string_view account, std::string& data) = 0;
  // Removes the item; itemNotFound when there is none.
  virtual std::int32_t remove(std::string_view service, std::string_view account) = 0;
  // Removes every item of the service, whatever its account; itemNotFound when none.
  virtual std::int32_t removeAll(std::string_view service) = 0;

  // The instance in force: the user's store unless a test has put another in place.
  static SecretStore& current();
  // The user's store, chosen the first time it is asked for (which may take the time
  // allowed for the session bus to answer, half a second).
  static SecretStore& system();
  // How the user's store was chosen; none until system() has first been called.
  static std::optional<SecretStoreChoice> systemChoice();

 private:
  friend class ScopedSecretStore;
  static SecretStore* setCurrent(SecretStore* store);
};

// Told of each key the user's store kept in the key file because its secret service did
// not take it (locked and not unlocked, refusing, gone), with the service's status, on
// the thread that saved the key. The key store installs one, to log it; nothing else
// should.
using KeptInKeyFileObserver = void (*)(std::int32_t serviceStatus);
void setKeptInKeyFileObserver(KeptInKeyFileObserver observer);

// Puts a store in force for its lifetime, restoring the previous one after. Tests only;
// make it before the threads that use the store start and end it after they end.
class ScopedSecretStore {
 public:
  explicit ScopedSecretStore(SecretStore& store) : previous_(SecretStore::setCurrent(&store)) {}
  ~ScopedSecretStore() { SecretStore::setCurrent(previous_); }
  ScopedSecretStore(const ScopedSecretStore&) = delete;
  ScopedSecretStore& operator=(const ScopedSecretStore&) = delete;

 private:
  SecretStore* previous_;
};

}  // namespace vorn
