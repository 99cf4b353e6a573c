#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
// The sender's source location is of no use to a reader and would carry the build's paths.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <atomic>
#include <cstring>

#include "Platform/Linux/JournalSystemLog.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// syslog priorities: 5 notice, 3 error, 2 critical.
const char* priorityField(SystemLogType type) {
  switch (type) {
    case SystemLogType::defaultType: return "PRIORITY=5";
    case SystemLogType::error: return "PRIORITY=3";
    case SystemLogType::fault: return "PRIORITY=2";
    case SystemLogType::debug:
    case SystemLogType::info: break;
  }
  return nullptr;
}

bool isTestBinary(std::string_view name) { return name.ends_with("PackageTests"); }

std::atomic<SystemLog*> currentLog{nullptr};

}  // namespace

JournalSystemLog::JournalSystemLog(bool enabled, std::string identifier)
    : enabled_(enabled), identifier_(std::move(identifier)) {}

bool JournalSystemLog::journalRuns() {
  // A socket file left behind by a journal that has gone refuses the connection.
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kJournalSocket, sizeof address.sun_path - 1);
  const bool connected = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(socket);
  return connected;
}

bool JournalSystemLog::isEnabled(const SystemLogChannel&, SystemLogType type) const {
  return enabled_ && priorityField(type) != nullptr;
}

void JournalSystemLog::log(const SystemLogChannel& channel, SystemLogType type, std::string_view message) {
  const char* priority = priorityField(type);
  if (!enabled_ || !priority) return;
  // Each field is "NAME=value"; the journal's native protocol carries any bytes, line
  // breaks included, so the message goes as it is.
  const std::string fields[] = {
      "MESSAGE=" + std::string(message),
      priority,
      "SYSLOG_IDENTIFIER=" + identifier_,
      std::string(journalfields::subsystem) + "=" + channel.subsystem,
      std::string(journalfields::category) + "=" + channel.category,
  };
  iovec vector[std::size(fields)];
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    vector[i].iov_base = const_cast<char*>(fields[i].data());
    vector[i].iov_len = fields[i].size();
  }
  // Logging never fails: a journal that went away loses the message.
  sd_journal_sendv(vector, static_cast<int>(std::size(fields)));
}

SystemLog& SystemLog::system() {
  // Never destroyed: code may log from static destructors, after main has returned.
  static JournalSystemLog* const instance = [] {
    const std::string name = ProcessInfo::system().processName();
    return new JournalSystemLog(!isTestBinary(name) && JournalSystemLog::journalRuns(), name);
  }();
  return *instance;
}

SystemLog& SystemLog::current() {
  SystemLog* log = currentLog.load(std::memory_order_acquire);
  return log ? *log : system();
}

void SystemLog::setCurrent(SystemLog* log) { currentLog.store(log, std::memory_order_release); }

ScopedSystemLog::ScopedSystemLog(SystemLog& log) : previous_(&SystemLog::current()) { SystemLog::setCurrent(&log); }

ScopedSystemLog::~ScopedSystemLog() { SystemLog::setCurrent(previous_ == &SystemLog::system() ? nullptr : previous_); }

}  // namespace vorn
