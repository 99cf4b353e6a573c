#pragma once
// Short secrets (the API key of each provider profile) in the secret store, all under one
// service name chosen by the host, each found by its account (a profile's upper-case UUID
// text). The store is SecretStore::current(): on Linux the desktop's secret service, or
// the key file where none answers. The first call that reaches the user's store logs,
// once, which one was chosen and why; a key the secret service did not take and the key
// file kept instead is logged as "keychain.keptInFile".
//
// Synchronous; blocks the calling thread for the store's call, which may include an
// unlock prompt of the desktop's keyring. No lock of its own: two writers of one account
// race in the store, and the last write wins. Nothing here logs a value.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn {

class KeychainStore {
 public:
  // A status of the secret store that the store does not handle itself. It carries no
  // user-facing text: its callers word it.
  class KeychainError : public std::runtime_error {
   public:
    struct unexpectedStatus {
      std::int32_t status = 0;
      friend bool operator==(const unexpectedStatus&, const unexpectedStatus&) = default;
    };

    explicit KeychainError(unexpectedStatus error);
    std::int32_t status() const { return error_.status; }
    friend bool operator==(const KeychainError& a, const KeychainError& b) { return a.error_ == b.error_; }

   private:
    unexpectedStatus error_;
  };

  explicit KeychainStore(std::string service) : service_(std::move(service)) {}

  const std::string& service() const { return service_; }

  // Creates or replaces the account's value: an update, else, when there is no item, an
  // add. An item the update could not change is never removed to make room: the call
  // throws KeychainError with the update's status, and the old value stays. Throws with
  // the add's status when the add fails.
  void set(std::string_view value, std::string_view account) const;
  // The account's value (the empty text included); none when there is no item. Throws
  // KeychainError for any other failure, with -26275 for a value that is no UTF-8 text.
  std::optional<std::string> get(std::string_view account) const;
  // Removes the account's item ("delete", a keyword here); never fails. A removal the
  // store refuses is logged ("keychain.removeFailed") and leaves the item.
  void delete_(std::string_view account) const;
  // Removes every item of this service; items of other services stay. Never fails; a
  // refusal is logged as for delete_.
  void deleteAll() const;

 private:
  std::string service_;
};

}  // namespace vorn
