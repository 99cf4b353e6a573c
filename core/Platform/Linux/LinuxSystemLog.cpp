#include <atomic>

#include "Platform/SystemLog.hpp"

namespace vorn {

namespace {

// Nothing on Linux plays the system log's role for a command-line program (the journal
// takes a service's standard error, which the log's own mirror already covers), so every
// type reports disabled and messages and signposts are dropped. Signpost identifiers are
// still made, so intervals pair up the same way everywhere.
class LinuxSystemLog final : public SystemLog {
 public:
  bool isEnabled(const SystemLogChannel&, SystemLogType) const override { return false; }
  void log(const SystemLogChannel&, SystemLogType, std::string_view) override {}
  SignpostID makeSignpostID(const SystemLogChannel&) override {
    return SignpostID{next_.fetch_add(1, std::memory_order_relaxed)};
  }
  void beginInterval(const SystemLogChannel&, std::string_view, SignpostID, std::string_view) override {}
  void endInterval(const SystemLogChannel&, std::string_view, SignpostID) override {}
  void emitEvent(const SystemLogChannel&, std::string_view, SignpostID, std::string_view) override {}

 private:
  std::atomic<std::uint64_t> next_{1};
};

std::atomic<SystemLog*> currentLog{nullptr};

}  // namespace

SystemLog& SystemLog::system() {
  static LinuxSystemLog instance;
  return instance;
}

SystemLog& SystemLog::current() {
  SystemLog* log = currentLog.load(std::memory_order_acquire);
  return log ? *log : system();
}

void SystemLog::setCurrent(SystemLog* log) { currentLog.store(log, std::memory_order_release); }

ScopedSystemLog::ScopedSystemLog(SystemLog& log) : previous_(&SystemLog::current()) { SystemLog::setCurrent(&log); }

ScopedSystemLog::~ScopedSystemLog() { SystemLog::setCurrent(previous_ == &SystemLog::system() ? nullptr : previous_); }

}  // namespace vorn
