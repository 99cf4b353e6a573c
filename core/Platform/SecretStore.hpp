#pragma once
// The store of short secrets (API keys): items of bytes found by a service name and an
// account name, with the keychain's status codes. Code reaches it through
// SecretStore::current(): on Linux a file of the user's own (see FileSecretStore), in
// tests a FakeSecretStore or a FileSecretStore on a temporary folder (ScopedSecretStore).
//
// Every operation answers a status and never throws. Safe to call from any thread.

#include <cstdint>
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
}  // namespace SecretStatus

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
  // The user's store.
  static SecretStore& system();

 private:
  friend class ScopedSecretStore;
  static SecretStore* setCurrent(SecretStore* store);
};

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
