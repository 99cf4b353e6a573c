#pragma once
// A published piece of store state: the current value plus observers told of every change.
// Confined to the thread that owns the store (the main thread): value(), set() and
// observe() are called there, and observers run there, synchronously, inside set().
//
//   Observable<std::vector<Meeting>> meetings;
//   auto subscription = meetings.observe([](const auto& list) { ... });
//   meetings.set(newList);   // every observer sees newList
//
// An observer stays registered for as long as its Subscription lives; a Subscription
// may outlive the Observable.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace vorn {

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { cancel(); }

  // Stops the observation now.
  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class Observable {
 public:
  using Observer = std::function<void(const T&)>;

  Observable() : Observable(T{}) {}
  explicit Observable(T initial) : value_(std::move(initial)), observers_(std::make_shared<Observers>()) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& value() const { return value_; }

  // Replaces the value and tells every observer, in the order they subscribed, even when
  // the new value equals the old one. Observers added during the notification first hear
  // of the next change; observers removed during it are not called.
  void set(T newValue) {
    value_ = std::move(newValue);
    notify();
  }

  // Changes the value in place, then tells the observers as set() does.
  template <class F>
  void update(F&& mutate) {
    std::forward<F>(mutate)(value_);
    notify();
  }

  // Registers `observer` for later changes; it is not called with the current value.
  [[nodiscard]] Subscription observe(Observer observer) {
    std::uint64_t key = observers_->nextKey++;
    observers_->entries.emplace(key, std::make_shared<Observer>(std::move(observer)));
    std::weak_ptr<Observers> weak = observers_;
    return Subscription([weak, key] {
      if (auto observers = weak.lock()) observers->entries.erase(key);
    });
  }

 private:
  struct Observers {
    std::uint64_t nextKey = 0;
    std::map<std::uint64_t, std::shared_ptr<Observer>> entries;
  };

  void notify() {
    auto observers = observers_;
    std::uint64_t end = observers->nextKey;
    for (std::uint64_t key = 0; key < end;) {
      auto found = observers->entries.lower_bound(key);
      if (found == observers->entries.end() || found->first >= end) break;
      key = found->first + 1;
      std::shared_ptr<Observer> observer = found->second;
      (*observer)(value_);
    }
  }

  T value_;
  std::shared_ptr<Observers> observers_;
};

}  // namespace vorn
