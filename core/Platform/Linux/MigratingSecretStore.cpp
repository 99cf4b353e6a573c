#include "Platform/Linux/MigratingSecretStore.hpp"

#include <string>
#include <vector>

namespace vorn {

MigratingSecretStore::Moved MigratingSecretStore::moveAll() {
  Moved result;
  std::vector<FileSecretStore::Item> items;
  result.keyFileStatus = keyFile_.list(items);
  bool declined = false;
  for (const auto& item : items) {
    // A person who declined to unlock the keyring is not asked again for every other key.
    const std::int32_t status = declined ? SecretStatus::userCanceled : move(item.service, item.account, item.data);
    declined = status == SecretStatus::userCanceled;
    if (status == SecretStatus::success) {
      ++result.moved;
    } else {
      ++result.keptInFile;
    }
  }
  return result;
}

std::int32_t MigratingSecretStore::move(std::string_view service, std::string_view account, std::string_view data) {
  std::int32_t stored = service_.update(service, account, data);
  if (stored == SecretStatus::itemNotFound) stored = service_.add(service, account, data);
  // Another writer added it between the two: it is there now, so write over it.
  if (stored == SecretStatus::duplicateItem) stored = service_.update(service, account, data);
  if (stored != SecretStatus::success) return stored;
  const std::int32_t removed = keyFile_.remove(service, account);
  return removed == SecretStatus::itemNotFound ? SecretStatus::success : removed;
}

bool MigratingSecretStore::inKeyFile(std::string_view service, std::string_view account) {
  std::string ignored;
  return keyFile_.copy(service, account, ignored) == SecretStatus::success;
}

std::int32_t MigratingSecretStore::update(std::string_view service, std::string_view account, std::string_view data) {
  std::int32_t status = service_.update(service, account, data);
  // An item still in the file exists all the same: the new value takes its place.
  if (status == SecretStatus::itemNotFound && inKeyFile(service, account)) status = service_.add(service, account, data);
  if (status == SecretStatus::success) keyFile_.remove(service, account);
  return status;
}

std::int32_t MigratingSecretStore::add(std::string_view service, std::string_view account, std::string_view data) {
  const std::int32_t status = service_.add(service, account, data);
  if (status == SecretStatus::success) keyFile_.remove(service, account);
  return status;
}

std::int32_t MigratingSecretStore::copy(std::string_view service, std::string_view account, std::string& data) {
  const std::int32_t status = service_.copy(service, account, data);
  if (status != SecretStatus::itemNotFound) return status;
  std::string kept;
  // A file that cannot be read holds nothing this store can give: it stays as it is.
  if (keyFile_.copy(service, account, kept) != SecretStatus::success) return SecretStatus::itemNotFound;
  move(service, account, kept);
  data = std::move(kept);
  return SecretStatus::success;
}

namespace {

// A removal from both stores: the service's failure counts, the file's absence does not.
std::int32_t removedFromBoth(std::int32_t fromService, std::int32_t fromFile) {
  if (fromService != SecretStatus::success && fromService != SecretStatus::itemNotFound) return fromService;
  return fromService == SecretStatus::success || fromFile == SecretStatus::success ? SecretStatus::success
                                                                                   : SecretStatus::itemNotFound;
}

}  // namespace

std::int32_t MigratingSecretStore::remove(std::string_view service, std::string_view account) {
  const std::int32_t fromService = service_.remove(service, account);
  return removedFromBoth(fromService, keyFile_.remove(service, account));
}

std::int32_t MigratingSecretStore::removeAll(std::string_view service) {
  const std::int32_t fromService = service_.removeAll(service);
  return removedFromBoth(fromService, keyFile_.removeAll(service));
}

}  // namespace vorn
