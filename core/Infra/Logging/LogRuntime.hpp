#pragma once
// The logger of the whole process. LogRuntime::shared() routes every event to up to three
// sinks: the system log (one channel per category), the rolling JSON-lines file (persisted
// events only, when the file sink is on) and a one-line mirror on standard error (every
// event, when the mirror is on). Logging never throws and never reports a failure.
//
// Thread-safe; the runtime owns no thread and works on the caller's. One lock guards the
// configuration and the file sink slot; the sink has its own lock, which may be taken
// while the runtime lock is held, never the reverse. Text is formatted outside every lock,
// and a file line is written under the sink's lock alone. An event that no sink wants
// costs a few atomic loads: no text is built for it.

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Infra/Logging/LogConfiguration.hpp"
#include "Infra/Logging/LogEvent.hpp"
#include "Infra/Logging/LogSignposter.hpp"
#include "Infra/Logging/RollingFileLogSink.hpp"

namespace vorn {

class LogRuntime {
 public:
  // The process's runtime, made on first use (from any thread, exactly once) with the
  // default configuration of the detected host.
  static LogRuntime& shared();

  // A runtime of its own, for tests and tools; `subsystem` names its system-log channels.
  LogRuntime(LogConfiguration configuration, std::string subsystem);
  LogRuntime(const LogRuntime&) = delete;
  LogRuntime& operator=(const LogRuntime&) = delete;

  // Installs a configuration. An open file sink whose folder changes, or that is switched
  // off, is closed and dropped; one whose folder stays keeps its size limit.
  void configure(const LogConfiguration& configuration);
  // A copy of the configuration in force.
  LogConfiguration configuration() const;

  // Routes one event. With `persist` false the event never reaches the file (and never
  // creates a folder or file); the standard-error mirror shows it all the same.
  void emit(const LogEvent& event, bool persist);
  // Whether an event of this category and level would reach any sink now. Lock-free and
  // cheap: loggers ask it before they build an event.
  bool wouldEmit(LogCategory category, LogLevel level, bool persist) const;

  // The log files that exist, current first; empty while the file sink is off.
  std::vector<std::filesystem::path> sinkURLs() const;
  // Deletes both log files (through the sink when there is one, which also ends its
  // degraded mode).
  void purge();
  // Closes the open log file; the sink stays, and the next persisted event reopens it.
  void closeFileSink();

  const LogSignposter& signposter(LogCategory category) const;
  const SystemLogChannel& channel(LogCategory category) const;

 private:
  mutable std::mutex lock_;
  LogConfiguration config_;
  std::shared_ptr<RollingFileLogSink> sink_;
  // Copies of the two switches for the lock-free check of events that reach no sink.
  std::atomic<bool> fileSinkOn_{false};
  std::atomic<bool> mirrorOn_{false};
  std::vector<LogSignposter> signposters_;  // one per category, in declaration order
};

}  // namespace vorn
