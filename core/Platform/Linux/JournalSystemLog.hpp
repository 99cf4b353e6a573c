#pragma once
// The system log on Linux: the systemd journal. Messages of the types notice and above
// (SystemLogType::defaultType, error, fault) go to it through its native socket with
// PRIORITY 5, 3 and 2, SYSLOG_IDENTIFIER the process name, and the channel in the fields
// VORN_SUBSYSTEM and VORN_CATEGORY, which is how JournalSystemLogStore finds them again.
// Debug and info messages and signposts are not sent.
//
// SystemLog::system() is one of these, switched on when a journal runs (its socket
// takes a connection) and the process is no test binary (a name ending in "PackageTests"), so test
// runs never fill the machine's journal. Tests that mean to reach the journal make their
// own. Thread-safe.

#include <atomic>
#include <string>
#include <string_view>

#include "Platform/SystemLog.hpp"

namespace vorn {

namespace journalfields {
inline constexpr std::string_view subsystem = "VORN_SUBSYSTEM";
inline constexpr std::string_view category = "VORN_CATEGORY";
}  // namespace journalfields

class JournalSystemLog final : public SystemLog {
 public:
  // `enabled` false makes every type report disabled and drops everything.
  JournalSystemLog(bool enabled, std::string identifier);

  // Whether a journal listens on its socket on this machine.
  static bool journalRuns();

  bool isEnabled(const SystemLogChannel& channel, SystemLogType type) const override;
  void log(const SystemLogChannel& channel, SystemLogType type, std::string_view message) override;
  SignpostID makeSignpostID(const SystemLogChannel&) override {
    return SignpostID{next_.fetch_add(1, std::memory_order_relaxed)};
  }
  void beginInterval(const SystemLogChannel&, std::string_view, SignpostID, std::string_view) override {}
  void endInterval(const SystemLogChannel&, std::string_view, SignpostID) override {}
  void emitEvent(const SystemLogChannel&, std::string_view, SignpostID, std::string_view) override {}

 private:
  bool enabled_;
  std::string identifier_;
  std::atomic<std::uint64_t> next_{1};
};

}  // namespace vorn
