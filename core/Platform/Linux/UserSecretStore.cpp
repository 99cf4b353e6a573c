/*
 * Picks one secret store at construction and forwards each operation to it, and keeps the
 * process-wide store that callers reach through SecretStore. The constructor tries the session
 * bus, then either moves the key file's entries into the service or stays with the file, recording
 * the outcome in choice_. system() makes the store on first use and publishes it for
 * systemChoice(), while current() prefers a store set by setCurrent().
 */
#include "Platform/Linux/UserSecretStore.hpp"

#include <atomic>

#include "Platform/ProcessInfo.hpp"

namespace vorn {

UserSecretStore::UserSecretStore(const ProcessInfo& process, std::chrono::milliseconds limit)
    : keyFile_(FileSecretStore::defaultFile(process)) {
  using Backend = SecretStoreChoice::Backend;
  using Reason = SecretStoreChoice::Reason;
  // A steady clock is unaffected by changes to the system time. The wait covers finding and
  // opening the service, not the moving of keys below.
  const auto started = std::chrono::steady_clock::now();
  const std::optional<std::string> bus = SecretServiceStore::sessionBusAddress(process);
  SecretServiceStore::Opening opening;
  if (bus) {
    opening = SecretServiceStore::open(*bus, limit);
  } else {
    // An Opening starts out with the reason serviceAnswered, so this case has to replace it.
    opening.reason = Reason::noSessionBus;
  }
  choice_.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  choice_.reason = opening.reason;
  // Returning here leaves migrating_ null, which makes chosen() answer with the key file.
  if (!opening.store) {
    choice_.backend = Backend::keyFile;
    return;
  }
  choice_.backend = Backend::secretService;
  service_ = std::move(opening.store);
  // Built on both other stores; as it is declared after them, it is destroyed before them.
  migrating_ = std::make_unique<MigratingSecretStore>(*service_, keyFile_);
  const MigratingSecretStore::Moved moved = migrating_->moveAll();
  choice_.moved = moved.moved;
  choice_.keptInFile = moved.keptInFile;
  choice_.keyFileStatus = moved.keyFileStatus;
}

std::int32_t UserSecretStore::update(std::string_view service, std::string_view account, std::string_view data) {
  return chosen().update(service, account, data);
}

std::int32_t UserSecretStore::add(std::string_view service, std::string_view account, std::string_view data) {
  return chosen().add(service, account, data);
}

std::int32_t UserSecretStore::copy(std::string_view service, std::string_view account, std::string& data) {
  return chosen().copy(service, account, data);
}

std::int32_t UserSecretStore::remove(std::string_view service, std::string_view account) {
  return chosen().remove(service, account);
}

std::int32_t UserSecretStore::removeAll(std::string_view service) { return chosen().removeAll(service); }

std::string_view logTagValue(SecretStoreChoice::Backend backend) {
  switch (backend) {
    case SecretStoreChoice::Backend::secretService:
      return "secretService";
    case SecretStoreChoice::Backend::keyFile:
      return "keyFile";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about an enumerator left out.
  return "keyFile";
}

std::string_view logTagValue(SecretStoreChoice::Reason reason) {
  switch (reason) {
    case SecretStoreChoice::Reason::serviceAnswered:
      return "serviceAnswered";
    case SecretStoreChoice::Reason::noSessionBus:
      return "noSessionBus";
    case SecretStoreChoice::Reason::busUnreachable:
      return "busUnreachable";
    case SecretStoreChoice::Reason::noService:
      return "noService";
    case SecretStoreChoice::Reason::noAnswer:
      return "noAnswer";
  }
  return "noAnswer";
}

namespace {

std::atomic<SecretStore*> currentStore{nullptr};
// Null until system() has finished making its store.
std::atomic<const UserSecretStore*> madeSystemStore{nullptr};

}  // namespace

SecretStore& SecretStore::system() {
  // Never destroyed: its connection may still be in use by threads that outlive main().
  static UserSecretStore* const instance = [] {
    auto* store = new UserSecretStore(ProcessInfo::system());
    // Published after the constructor returns, so systemChoice() on another thread sees a complete
    // choice.
    madeSystemStore.store(store);
    return store;
  }();
  return *instance;
}

// Answers nothing when no system store exists yet, rather than making one, so asking never waits
// for the bus or moves keys.
std::optional<SecretStoreChoice> SecretStore::systemChoice() {
  const UserSecretStore* store = madeSystemStore.load();
  if (!store) return std::nullopt;
  return store->choice();
}

// With no store set, the first call may block while system() makes its own.
SecretStore& SecretStore::current() {
  SecretStore* store = currentStore.load();
  return store ? *store : system();
}

// Returns the previous store so a caller can put it back; null goes back to system(). The pointer
// is not owned, so the store must outlive its use here.
SecretStore* SecretStore::setCurrent(SecretStore* store) { return currentStore.exchange(store); }

}  // namespace vorn
