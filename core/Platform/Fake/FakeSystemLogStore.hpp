#pragma once
// A SystemLogStore for tests: a list of entries, filtered by subsystem and date as the
// real store filters them and given in list order (so the list is the store's order).
// It can fail on open or on enumeration with a chosen domain and code, and hold every
// enumeration, before its first entry, until the test releases it.
//
// Set `entries` and the failures before the store is read; block(), release() and the
// waits may be called from any thread at any time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/SystemLogStore.hpp"

namespace vorn {

class FakeSystemLogStore final : public SystemLogStore {
 public:
  struct Failure {
    std::string domain;
    std::int64_t code = 0;
  };

  std::vector<SystemLogEntry> entries;
  std::optional<Failure> openFailure;
  std::optional<Failure> enumerationFailure;

  std::unique_ptr<Reader> open() override {
    if (openFailure) throw SystemLogStoreError(openFailure->domain, openFailure->code);
    return std::make_unique<FakeReader>(*this);
  }

  // From now on, every enumeration waits before its first entry until release().
  void block() {
    std::lock_guard lock(mutex_);
    blocked_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    blocked_ = false;
    changed_.notify_all();
  }
  // Waits until an enumeration is held by block(). The real-time guard only keeps a broken
  // test from hanging; false when it expired.
  bool waitUntilHeld(std::chrono::seconds guard = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return held_ > 0; });
  }

  // The subsystem and start date of every enumeration asked for, in order.
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // How many enumerations have run to their end or failed.
  std::size_t finishedEnumerations() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  class FakeReader final : public Reader {
   public:
    explicit FakeReader(FakeSystemLogStore& store) : store_(store) {}
    void entries(std::string_view subsystem, std::chrono::system_clock::time_point from,
                 const std::function<bool(const SystemLogEntry&)>& visit) override {
      store_.enumerate(subsystem, from, visit);
    }

   private:
    FakeSystemLogStore& store_;
  };

  void enumerate(std::string_view subsystem, std::chrono::system_clock::time_point from,
                 const std::function<bool(const SystemLogEntry&)>& visit) {
    {
      std::unique_lock lock(mutex_);
      requests_.emplace_back(std::string(subsystem), from);
      if (blocked_) {
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !blocked_; });
        --held_;
      }
    }
    struct Finish {
      FakeSystemLogStore& store;
      ~Finish() {
        std::lock_guard lock(store.mutex_);
        ++store.finished_;
      }
    } finish{*this};
    if (enumerationFailure) throw SystemLogStoreError(enumerationFailure->domain, enumerationFailure->code);
    for (const SystemLogEntry& entry : entries) {
      if (entry.subsystem != subsystem || entry.date < from) continue;
      if (!visit(entry)) return;
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  std::size_t held_ = 0;
  std::size_t finished_ = 0;
  std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> requests_;
};

}  // namespace vorn
