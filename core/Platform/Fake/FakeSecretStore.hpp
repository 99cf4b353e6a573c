/*
 * Keeps secrets in a map keyed by service and account together and answers with SecretStatus
 * codes. Each store operation takes the lock, then returns its injected status if that is not
 * success, and only then looks at the map. update() changes only an existing item and add()
 * creates only a new one, so storing regardless of what is there takes both.
 */
#pragma once
// An in-memory SecretStore for tests, with injected statuses: set `failUpdate` (or add,
// copy, remove) to a status and every such call answers it without touching the items.
// `put` stores raw bytes (a value that is no UTF-8 text, say). Safe to use from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Platform/SecretStore.hpp"

namespace vorn {

class FakeSecretStore final : public SecretStore {
 public:
  std::int32_t failUpdate = SecretStatus::success;
  std::int32_t failAdd = SecretStatus::success;
  std::int32_t failCopy = SecretStatus::success;
  std::int32_t failRemove = SecretStatus::success;

  std::int32_t update(std::string_view service, std::string_view account, std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (failUpdate != SecretStatus::success) return failUpdate;
    auto item = items_.find(key(service, account));
    if (item == items_.end()) return SecretStatus::itemNotFound;
    item->second = std::string(data);
    return SecretStatus::success;
  }

  std::int32_t add(std::string_view service, std::string_view account, std::string_view data) override {
    std::lock_guard lock(mutex_);
    if (failAdd != SecretStatus::success) return failAdd;
    // emplace() keeps the stored value when the key exists: adding "b" over "a" answers
    // duplicateItem, and copy() still gives "a".
    return items_.emplace(key(service, account), std::string(data)).second ? SecretStatus::success
                                                                           : SecretStatus::duplicateItem;
  }

  std::int32_t copy(std::string_view service, std::string_view account, std::string& data) override {
    std::lock_guard lock(mutex_);
    if (failCopy != SecretStatus::success) return failCopy;
    auto item = items_.find(key(service, account));
    if (item == items_.end()) return SecretStatus::itemNotFound;
    // Reached only on success; on a failure the caller's string keeps its old contents.
    data = item->second;
    return SecretStatus::success;
  }

  std::int32_t remove(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (failRemove != SecretStatus::success) return failRemove;
    return items_.erase(key(service, account)) > 0 ? SecretStatus::success : SecretStatus::itemNotFound;
  }

  std::int32_t removeAll(std::string_view service) override {
    std::lock_guard lock(mutex_);
    // Shares failRemove with remove(), so one setting fails both.
    if (failRemove != SecretStatus::success) return failRemove;
    // The key's first half is the service: with (s, a), (s, b) and (t, a) stored, removing s
    // erases two, and a second call answers itemNotFound.
    const auto erased = std::erase_if(items_, [&](const auto& item) { return item.first.first == service; });
    return erased > 0 ? SecretStatus::success : SecretStatus::itemNotFound;
  }

  // Creates or overwrites without consulting the injected statuses, so items can be seeded while
  // failAdd is set.
  void put(std::string service, std::string account, std::string bytes) {
    std::lock_guard lock(mutex_);
    items_[{std::move(service), std::move(account)}] = std::move(bytes);
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
    return {std::string(service), std::string(account)};
  }

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace vorn
