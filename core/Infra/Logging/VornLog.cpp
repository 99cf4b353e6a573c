/*
 * Passes configuration and file-sink calls straight to the one shared LogRuntime, and keeps the
 * bound meeting in a thread-local that MeetingScope overwrites and puts back.
 */
#include "Infra/Logging/VornLog.hpp"

#include "Infra/Logging/LogRuntime.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn::VornLog {

namespace {

thread_local std::optional<UUID> boundMeeting;

}  // namespace

const std::string& subsystem() {
  // A function-local static is initialised once even when threads race here, and the returned
  // reference stays valid until static destruction at exit.
  static const std::string name =
      ProcessInfo::current().bundleIdentifier().value_or(std::string(applicationBundleIdentifier));
  return name;
}

void configure(const LogConfiguration& configuration) { LogRuntime::shared().configure(configuration); }

void configure(LogHost host) { LogRuntime::shared().configure(LogConfiguration::defaultFor(host)); }

LogConfiguration configuration() { return LogRuntime::shared().configuration(); }

std::vector<std::filesystem::path> fileSinkURLs() { return LogRuntime::shared().sinkURLs(); }

void purgeFileSink() { LogRuntime::shared().purge(); }

void closeFileSink() { LogRuntime::shared().closeFileSink(); }

std::optional<UUID> meetingID() { return boundMeeting; }

// The old binding is saved before the body overwrites it. With A bound, a scope for B saves A, and
// its end binds A again; passing none unbinds for the scope.
MeetingScope::MeetingScope(std::optional<UUID> meeting) : previous_(boundMeeting) { boundMeeting = meeting; }

MeetingScope::~MeetingScope() { boundMeeting = previous_; }

}  // namespace vorn::VornLog
