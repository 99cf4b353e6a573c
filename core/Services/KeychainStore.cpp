#include "Services/KeychainStore.hpp"

#include <atomic>

#include "Infra/Logging/VornLog.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Platform/SecretStore.hpp"

namespace vorn {

namespace {

// Where the user's keys went, said once per process: after the first call that reached
// the user's store, never for a store a test put in place.
void logChoiceOnce() {
  static std::atomic<bool> logged{false};
  if (logged.load(std::memory_order_relaxed)) return;
  const std::optional<SecretStoreChoice> choice = SecretStore::systemChoice();
  if (!choice || logged.exchange(true)) return;
  LogMetadata metadata{{"backend", LogValue::tag(choice->backend)},
                       {"reason", LogValue::tag(choice->reason)},
                       {"waited", LogValue::ms(choice->waited.count())}};
  if (choice->backend == SecretStoreChoice::Backend::secretService) {
    metadata.set("moved", LogValue::count(choice->moved));
    metadata.set("keptInFile", LogValue::count(choice->keptInFile));
    metadata.set("keyFileStatus", LogValue::count(choice->keyFileStatus));
  }
  const bool needsAttention = choice->reason == SecretStoreChoice::Reason::noAnswer || choice->keptInFile > 0 ||
                       choice->keyFileStatus != SecretStatus::success;
  if (needsAttention) {
    VornLog::persistence.warning("keychain.store", std::move(metadata));
  } else {
    VornLog::persistence.notice("keychain.store", std::move(metadata), std::nullopt, /*persist=*/true);
  }
}

// A key the secret service did not take, kept in the key file until it moves in.
void logKeptInKeyFile(std::int32_t serviceStatus) {
  VornLog::persistence.warning("keychain.keptInFile", {{"serviceStatus", LogValue::count(serviceStatus)}});
}

SecretStore& store() {
  static const bool observing = (setKeptInKeyFileObserver(&logKeptInKeyFile), true);
  (void)observing;
  SecretStore& store = SecretStore::current();
  logChoiceOnce();
  return store;
}

}  // namespace

KeychainStore::KeychainError::KeychainError(unexpectedStatus error)
    : std::runtime_error("KeychainError.unexpectedStatus(" + std::to_string(error.status) + ")"), error_(error) {}

void KeychainStore::set(std::string_view value, std::string_view account) const {
  SecretStore& secrets = store();
  const std::int32_t updated = secrets.update(service_, account, value);
  if (updated == SecretStatus::success) return;
  // An item the store could not change stays as it is. Removing it to add the value
  // afresh would lose the only copy whenever the add failed too, and on every store here
  // what refuses the update (a locked keyring, a full disk) refuses the add as well.
  if (updated != SecretStatus::itemNotFound) throw KeychainError({updated});
  const std::int32_t added = secrets.add(service_, account, value);
  if (added != SecretStatus::success) throw KeychainError({added});
}

std::optional<std::string> KeychainStore::get(std::string_view account) const {
  std::string data;
  const std::int32_t status = store().copy(service_, account, data);
  if (status == SecretStatus::itemNotFound) return std::nullopt;
  if (status != SecretStatus::success) throw KeychainError({status});
  if (!Unicode::isValidUTF8(data)) throw KeychainError({SecretStatus::decode});
  return data;
}

namespace {

// A removal the store refused leaves a secret behind: the user should be able to learn so.
void logFailedRemoval(std::int32_t status) {
  if (status == SecretStatus::success || status == SecretStatus::itemNotFound) return;
  VornLog::persistence.warning("keychain.removeFailed", {{"status", LogValue::count(status)}});
}

}  // namespace

void KeychainStore::delete_(std::string_view account) const { logFailedRemoval(store().remove(service_, account)); }

void KeychainStore::deleteAll() const { logFailedRemoval(store().removeAll(service_)); }

}  // namespace vorn
