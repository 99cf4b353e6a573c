#include "Services/KeychainStore.hpp"

#include "Infra/Text/Unicode.hpp"
#include "Platform/SecretStore.hpp"

namespace vorn {

KeychainStore::KeychainError::KeychainError(unexpectedStatus error)
    : std::runtime_error("KeychainError.unexpectedStatus(" + std::to_string(error.status) + ")"), error_(error) {}

void KeychainStore::set(std::string_view value, std::string_view account) const {
  SecretStore& store = SecretStore::current();
  const std::int32_t updated = store.update(service_, account, value);
  if (updated == SecretStatus::success) return;
  if (updated != SecretStatus::itemNotFound) {
    // Whatever kept the update from working, a fresh item may still go in.
    store.remove(service_, account);
  }
  const std::int32_t added = store.add(service_, account, value);
  if (added == SecretStatus::success) return;
  // An add that finds the item the removal could not take away says nothing of why; the
  // update's failure (a full disk, say) does.
  const bool stuck = added == SecretStatus::duplicateItem && updated != SecretStatus::itemNotFound;
  throw KeychainError({stuck ? updated : added});
}

std::optional<std::string> KeychainStore::get(std::string_view account) const {
  std::string data;
  const std::int32_t status = SecretStore::current().copy(service_, account, data);
  if (status == SecretStatus::itemNotFound) return std::nullopt;
  if (status != SecretStatus::success) throw KeychainError({status});
  if (!Unicode::isValidUTF8(data)) throw KeychainError({SecretStatus::decode});
  return data;
}

void KeychainStore::delete_(std::string_view account) const { SecretStore::current().remove(service_, account); }

void KeychainStore::deleteAll() const { SecretStore::current().removeAll(service_); }

}  // namespace vorn
