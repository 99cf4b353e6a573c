#pragma once
// Reading back what the program wrote to the operating system's log (SystemLog): the
// entries of one subsystem from a date on, oldest first. On Linux that log is the systemd
// journal (every local journal file, system and user; see JournalSystemLogStore.cpp);
// tests put a FakeSystemLogStore in force.
//
// The store in force is shared: a reader that outlives the call that started it (a worker
// whose caller stopped waiting) keeps it alive. Every operation may be called from any
// thread; one Reader is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorn {

struct SystemLogEntry {
  // What the log recorded: a message, or one of the records that carry none of their own.
  enum class Kind : std::uint8_t { logMessage, activity, boundary, signpost };
  // The message's level; `undefined` for a record without one.
  enum class Level : std::uint8_t { undefined, debug, info, notice, error, fault };

  Kind kind = Kind::logMessage;
  Level level = Level::undefined;
  std::chrono::system_clock::time_point date;
  std::string category;
  // The name of the process that wrote the entry.
  std::string process;
  std::string subsystem;
  // The message as the log renders it.
  std::string message;

  friend bool operator==(const SystemLogEntry&, const SystemLogEntry&) = default;
};

// The store could not be opened or read: an error domain ("NSPOSIXErrorDomain" for an
// errno value) and a code.
class SystemLogStoreError : public std::runtime_error {
 public:
  SystemLogStoreError(std::string domain, std::int64_t code);

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }

 private:
  std::string domain_;
  std::int64_t code_;
};

class SystemLogStore {
 public:
  // An open store. Reading holds no lock of the store's; readers of one store may read at
  // the same time.
  class Reader {
   public:
    virtual ~Reader() = default;
    // Calls `visit` with each entry of `subsystem` (matched exactly) that a process of the
    // current user wrote, dated `from` or later, oldest first, until `visit` returns false
    // or the entries run out. Throws
    // SystemLogStoreError when the entries cannot be read; what was visited stays visited.
    virtual void entries(std::string_view subsystem, std::chrono::system_clock::time_point from,
                         const std::function<bool(const SystemLogEntry&)>& visit) = 0;
  };

  virtual ~SystemLogStore() = default;

  // Opens the store with every process's entries in view. Throws SystemLogStoreError.
  virtual std::unique_ptr<Reader> open() = 0;

  // The store in force: the system's unless a test has put another in place.
  static std::shared_ptr<SystemLogStore> current();
  // The system's store.
  static std::shared_ptr<SystemLogStore> system();

 private:
  friend class ScopedSystemLogStore;
  static std::shared_ptr<SystemLogStore> exchangeCurrent(std::shared_ptr<SystemLogStore> store);
};

// Puts a store in force for its lifetime, restoring the previous one after. Tests only.
class ScopedSystemLogStore {
 public:
  explicit ScopedSystemLogStore(std::shared_ptr<SystemLogStore> store);
  ~ScopedSystemLogStore();
  ScopedSystemLogStore(const ScopedSystemLogStore&) = delete;
  ScopedSystemLogStore& operator=(const ScopedSystemLogStore&) = delete;

 private:
  std::shared_ptr<SystemLogStore> previous_;
};

}  // namespace vorn
