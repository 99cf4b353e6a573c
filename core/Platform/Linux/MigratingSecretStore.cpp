#include "Platform/Linux/MigratingSecretStore.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace vorn {

namespace {

std::atomic<KeptInKeyFileObserver> keptInKeyFileObserver{nullptr};

void tellKeptInKeyFile(std::int32_t serviceStatus) {
  if (const KeptInKeyFileObserver observer = keptInKeyFileObserver.load()) observer(serviceStatus);
}

// The service could not take a write at all: its keyring is locked and stays locked, it
// refused, it has nowhere to put a new item, or it is gone. A key saved then waits in the
// key file.
bool serviceUnusable(std::int32_t status) {
  return status == SecretStatus::userCanceled || status == SecretStatus::notAvailable ||
         status == SecretStatus::noDefaultKeychain || status == SecretStatus::ioError;
}

// A removal from both stores: the service's failure counts, the file's absence does not.
std::int32_t removedFromBoth(std::int32_t fromService, std::int32_t fromFile) {
  if (fromService != SecretStatus::success && fromService != SecretStatus::itemNotFound) return fromService;
  return fromService == SecretStatus::success || fromFile == SecretStatus::success ? SecretStatus::success
                                                                                   : SecretStatus::itemNotFound;
}

}  // namespace

void setKeptInKeyFileObserver(KeptInKeyFileObserver observer) { keptInKeyFileObserver.store(observer); }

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

std::int32_t MigratingSecretStore::storeInService(std::string_view service, std::string_view account,
                                                  std::string_view data) {
  std::int32_t stored = service_.update(service, account, data);
  if (stored == SecretStatus::itemNotFound) stored = service_.add(service, account, data);
  // Another writer added it between the two: it is there now, so write over it.
  if (stored == SecretStatus::duplicateItem) stored = service_.update(service, account, data);
  return stored;
}

std::int32_t MigratingSecretStore::move(std::string_view service, std::string_view account, std::string_view data) {
  const std::int32_t stored = storeInService(service, account, data);
  if (stored != SecretStatus::success) return stored;
  // Should this fail, the file keeps the value the service now holds: nothing older.
  const std::int32_t removed = keyFile_.remove(service, account);
  return removed == SecretStatus::itemNotFound ? SecretStatus::success : removed;
}

bool MigratingSecretStore::inKeyFile(std::string_view service, std::string_view account) {
  std::string ignored;
  return keyFile_.copy(service, account, ignored) == SecretStatus::success;
}

std::int32_t MigratingSecretStore::writeThroughKeyFile(std::string_view service, std::string_view account,
                                                       std::string_view data) {
  // The file takes the new value first, so that whatever happens next (the service
  // refuses, the file cannot lose the entry, the process dies) it never holds an older
  // value than the service: the next launch then moves the right one. A file that cannot
  // be rewritten fails the whole change, before the service is touched.
  const std::int32_t inFile = keyFile_.update(service, account, data);
  if (inFile != SecretStatus::success) return inFile;
  const std::int32_t stored = storeInService(service, account, data);
  if (stored != SecretStatus::success) {
    tellKeptInKeyFile(stored);
    return SecretStatus::success;
  }
  // Should this fail, the file keeps the value the service now holds: nothing older.
  keyFile_.remove(service, account);
  return SecretStatus::success;
}

std::int32_t MigratingSecretStore::keepInKeyFile(std::string_view service, std::string_view account,
                                                 std::string_view data, std::int32_t serviceStatus) {
  std::int32_t kept = keyFile_.add(service, account, data);
  if (kept == SecretStatus::duplicateItem) kept = keyFile_.update(service, account, data);
  if (kept != SecretStatus::success) return serviceStatus;
  tellKeptInKeyFile(serviceStatus);
  return SecretStatus::success;
}

std::int32_t MigratingSecretStore::update(std::string_view service, std::string_view account, std::string_view data) {
  if (inKeyFile(service, account)) return writeThroughKeyFile(service, account, data);
  const std::int32_t status = service_.update(service, account, data);
  if (serviceUnusable(status)) return keepInKeyFile(service, account, data, status);
  return status;
}

std::int32_t MigratingSecretStore::add(std::string_view service, std::string_view account, std::string_view data) {
  if (inKeyFile(service, account)) return writeThroughKeyFile(service, account, data);
  const std::int32_t status = service_.add(service, account, data);
  if (serviceUnusable(status)) return keepInKeyFile(service, account, data, status);
  return status;
}

std::int32_t MigratingSecretStore::copy(std::string_view service, std::string_view account, std::string& data) {
  // A value in the file is never older than the service's: it wins, and moves in now.
  std::string kept;
  if (keyFile_.copy(service, account, kept) == SecretStatus::success) {
    move(service, account, kept);
    data = std::move(kept);
    return SecretStatus::success;
  }
  // A file that cannot be read holds nothing this store can give: it stays as it is.
  return service_.copy(service, account, data);
}

std::int32_t MigratingSecretStore::remove(std::string_view service, std::string_view account) {
  // The file's entry goes first: left behind, it would bring the key back at the next
  // launch. When the file cannot be rewritten, neither store changes.
  std::int32_t fromFile = SecretStatus::itemNotFound;
  if (inKeyFile(service, account)) {
    fromFile = keyFile_.remove(service, account);
    if (fromFile != SecretStatus::success && fromFile != SecretStatus::itemNotFound) return fromFile;
  }
  return removedFromBoth(service_.remove(service, account), fromFile);
}

std::int32_t MigratingSecretStore::removeAll(std::string_view service) {
  std::vector<FileSecretStore::Item> items;
  std::int32_t fromFile = SecretStatus::itemNotFound;
  const bool listed = keyFile_.list(items) == SecretStatus::success;
  const bool anyOfService =
      listed && std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.service == service; });
  if (anyOfService) {
    fromFile = keyFile_.removeAll(service);
    if (fromFile != SecretStatus::success && fromFile != SecretStatus::itemNotFound) return fromFile;
  }
  return removedFromBoth(service_.removeAll(service), fromFile);
}

}  // namespace vorn
