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

SecretStore& store() {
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
  if (updated != SecretStatus::itemNotFound) {
    // Whatever kept the update from working, a fresh item may still go in.
    secrets.remove(service_, account);
  }
  const std::int32_t added = secrets.add(service_, account, value);
  if (added == SecretStatus::success) return;
  // An add that finds the item the removal could not take away says nothing of why; the
  // update's failure (a full disk, say) does.
  const bool stuck = added == SecretStatus::duplicateItem && updated != SecretStatus::itemNotFound;
  throw KeychainError({stuck ? updated : added});
}

std::optional<std::string> KeychainStore::get(std::string_view account) const {
  std::string data;
  const std::int32_t status = store().copy(service_, account, data);
  if (status == SecretStatus::itemNotFound) return std::nullopt;
  if (status != SecretStatus::success) throw KeychainError({status});
  if (!Unicode::isValidUTF8(data)) throw KeychainError({SecretStatus::decode});
  return data;
}

void KeychainStore::delete_(std::string_view account) const { store().remove(service_, account); }

void KeychainStore::deleteAll() const { store().removeAll(service_); }

}  // namespace vorn
