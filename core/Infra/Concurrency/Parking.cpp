#include "Infra/Concurrency/Parking.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace vorn::Parking {
namespace {

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t tasks = 0;
  // One entry per parked thread; a thread parks in at most one scope at a time that
  // counts (nested scopes keep the outer entry).
  struct Parked {
    const std::atomic<bool>* awake;
    std::function<bool()> ready;
  };
  std::list<Parked> parked;
};

Registry& registry() {
  static auto* shared = new Registry();  // outlives detached tasks ending at exit
  return *shared;
}

thread_local bool isTask = false;
thread_local bool isParked = false;
thread_local std::list<Registry::Parked>::iterator entry;

}  // namespace

Scope::Scope(std::function<bool()> ready) {
  if (!isTask || isParked) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  entry = r.parked.insert(r.parked.end(), Registry::Parked{&awake_, std::move(ready)});
  isParked = true;
  active_ = true;
  r.changed.notify_all();
}

Scope::~Scope() {
  if (!active_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.parked.erase(entry);
  isParked = false;
  r.changed.notify_all();
}

void taskStarting() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.tasks;
}

void taskStartFailed() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  --r.tasks;
  r.changed.notify_all();
}

TaskScope::TaskScope() { isTask = true; }

TaskScope::~TaskScope() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  --r.tasks;
  isTask = false;
  r.changed.notify_all();
}

bool waitUntilIdle(std::chrono::seconds guard) {
  Registry& r = registry();
  const auto deadline = std::chrono::steady_clock::now() + guard;
  std::unique_lock lock(r.mutex);
  while (true) {
    bool idle = r.parked.size() >= r.tasks;
    // A parked thread whose wait is over is about to run: not idle yet. The predicates
    // take their own locks; the threads that own them never hold those while entering or
    // leaving a scope, so asking under the registry's lock cannot deadlock.
    if (idle) {
      // ready() first: it takes the waiter's lock, under which the waiter calls wake()
      // before consuming, so a wake that ready() cannot see any more is seen after it.
      for (auto& parked : r.parked) {
        if (parked.ready() || parked.awake->load()) {
          idle = false;
          break;
        }
      }
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A woken thread leaves its scope, which notifies; the short slice covers a predicate
    // that turned true without any scope changing.
    r.changed.wait_for(lock, std::chrono::milliseconds(1));
  }
}

std::size_t taskCount() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.tasks;
}

}  // namespace vorn::Parking
