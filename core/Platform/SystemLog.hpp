#pragma once
// The operating system's log and its performance signposts: one channel per subsystem and
// category, message types from debug to fault, and named intervals and points of
// interest. On Linux it is the systemd journal, which takes messages of the types
// notice and above when a journal runs and the process is no test binary; everything
// else is dropped and reported disabled (see Linux/JournalSystemLog.hpp). Tests put a
// FakeSystemLog in place to see what would have been sent.
//
// Code reaches it through SystemLog::current() (see ScopedSystemLog). Every operation may
// be called from any thread at any time and never fails.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// The system's message types. Log levels map onto them (warning and error share `error`).
enum class SystemLogType : std::uint8_t { debug, info, defaultType, error, fault };

// One channel of the system log: the subsystem name and the category text.
struct SystemLogChannel {
  std::string subsystem;
  std::string category;

  friend bool operator==(const SystemLogChannel&, const SystemLogChannel&) = default;
};

// Pairs the begin and end of one signpost interval.
struct SignpostID {
  std::uint64_t value = 0;

  // The identifier reserved for signposts that are not paired (points of interest).
  static constexpr SignpostID exclusive() { return SignpostID{~std::uint64_t{0}}; }

  friend bool operator==(const SignpostID&, const SignpostID&) = default;
};

class SystemLog {
 public:
  virtual ~SystemLog() = default;

  // Whether messages of `type` on `channel` would be kept. Cheap; callers ask before
  // they build a message.
  virtual bool isEnabled(const SystemLogChannel& channel, SystemLogType type) const = 0;
  // Hands one message to the log, shown unredacted.
  virtual void log(const SystemLogChannel& channel, SystemLogType type, std::string_view message) = 0;

  // A fresh identifier, distinct from every other one this log has made and from
  // SignpostID::exclusive().
  virtual SignpostID makeSignpostID(const SystemLogChannel& channel) = 0;
  virtual void beginInterval(const SystemLogChannel& channel, std::string_view name, SignpostID id,
                             std::string_view message) = 0;
  virtual void endInterval(const SystemLogChannel& channel, std::string_view name, SignpostID id) = 0;
  // A point of interest.
  virtual void emitEvent(const SystemLogChannel& channel, std::string_view name, SignpostID id,
                         std::string_view message) = 0;

  // The instance in force: the system's unless a test has put a fake in place.
  static SystemLog& current();
  // The system's log.
  static SystemLog& system();

 private:
  friend class ScopedSystemLog;
  static void setCurrent(SystemLog* log);
};

// Puts a SystemLog in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads log.
class ScopedSystemLog {
 public:
  explicit ScopedSystemLog(SystemLog& log);
  ~ScopedSystemLog();
  ScopedSystemLog(const ScopedSystemLog&) = delete;
  ScopedSystemLog& operator=(const ScopedSystemLog&) = delete;

 private:
  SystemLog* previous_;
};

}  // namespace vorn
