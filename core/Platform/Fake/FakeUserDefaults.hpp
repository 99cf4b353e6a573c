#pragma once
// An in-memory UserDefaults for tests: starts empty (or from a given object), keeps
// every value in a map, and lets a test look at or seed the whole store.

#include <map>
#include <mutex>

#include "Platform/UserDefaults.hpp"

namespace vorn {

class FakeUserDefaults final : public UserDefaults {
 public:
  FakeUserDefaults() = default;
  explicit FakeUserDefaults(std::map<std::string, nlohmann::json, std::less<>> values) : values_(std::move(values)) {}

  std::optional<nlohmann::json> object(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string_view key, nlohmann::json value) override {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
  }
  void remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
  }

  bool contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
  }
  std::map<std::string, nlohmann::json, std::less<>> snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json, std::less<>> values_;
};

}  // namespace vorn
