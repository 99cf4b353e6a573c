#pragma once
// Turns a re-entrant use of a serialised connection (a read or write started from inside
// another on the same thread) into an error instead of a deadlock.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn::detail {

class SerialAccess {
 public:
  // Locks `mutex` for the scope; throws std::logic_error when the calling thread holds it.
  class Scope {
   public:
    explicit Scope(SerialAccess& access) : access_(access) {
      if (access_.owner_.load() == std::this_thread::get_id())
        throw std::logic_error("database access started inside another on the same connection");
      lock_ = std::unique_lock(access_.mutex_);
      access_.owner_.store(std::this_thread::get_id());
    }
    ~Scope() { access_.owner_.store(std::thread::id()); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SerialAccess& access_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace vorn::detail
