#pragma once
// The process-wide entry points of logging: one logger per category, configuration of the
// shared runtime, the log files, and the meeting bound to the running work.
//
//   VornLog::configure(LogHost::cli);                         // the server's first act
//   VornLog::mcp.info("server.started", {{"tools", LogValue::count(7)}});
//
//   VornLog::MeetingScope scope(meeting.id);                 // events of this thread now
//   VornLog::asr.warning("engine.missing");                  // carry the meeting's short id
//
// The bound meeting is a thread-local value: a scope binds it for the current thread
// until the scope ends, restoring the meeting bound before (scopes nest). Work handed to
// another thread does not inherit it; whoever schedules the work reads meetingID() where
// the work is made and binds it again, with a MeetingScope, where the work runs.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Infra/Logging/LogConfiguration.hpp"
#include "Infra/Logging/VornLogger.hpp"
#include "Infra/UUID.hpp"

namespace vorn::VornLog {

inline constexpr VornLogger capture{LogCategory::capture};
inline constexpr VornLogger recording{LogCategory::recording};
inline constexpr VornLogger live{LogCategory::live};
inline constexpr VornLogger asr{LogCategory::asr};
inline constexpr VornLogger lid{LogCategory::lid};
inline constexpr VornLogger speaker{LogCategory::speaker};
inline constexpr VornLogger voiceprint{LogCategory::voiceprint};
inline constexpr VornLogger summary{LogCategory::summary};
inline constexpr VornLogger importing{LogCategory::import};
inline constexpr VornLogger playback{LogCategory::playback};
inline constexpr VornLogger models{LogCategory::models};
inline constexpr VornLogger persistence{LogCategory::persistence};
inline constexpr VornLogger updater{LogCategory::updater};
inline constexpr VornLogger mcp{LogCategory::mcp};
inline constexpr VornLogger detection{LogCategory::detection};
inline constexpr VornLogger ui{LogCategory::ui};

// The logger of any category.
constexpr VornLogger logger(LogCategory category) { return VornLogger(category); }

// The application's bundle identifier: the system-log subsystem of a process without one
// of its own.
inline constexpr std::string_view applicationBundleIdentifier = "app.vorn.Vorn";
// The system-log subsystem name: the process's bundle identifier, or the application's
// when the process has none. Computed once.
const std::string& subsystem();

void configure(const LogConfiguration& configuration);
// Installs LogConfiguration::defaultFor(host).
void configure(LogHost host);
LogConfiguration configuration();
std::vector<std::filesystem::path> fileSinkURLs();
void purgeFileSink();
void closeFileSink();

// The meeting bound to the calling thread; none by default.
std::optional<UUID> meetingID();

// Binds a meeting to the calling thread for its lifetime. Not movable: make it, and let
// it end, on the same thread.
class MeetingScope {
 public:
  explicit MeetingScope(std::optional<UUID> meeting);
  ~MeetingScope();
  MeetingScope(const MeetingScope&) = delete;
  MeetingScope& operator=(const MeetingScope&) = delete;

 private:
  std::optional<UUID> previous_;
};

// Runs `body` with `meeting` bound, giving back its result or rethrowing its exception.
template <class Body>
decltype(auto) withMeeting(const UUID& meeting, Body&& body) {
  MeetingScope scope(meeting);
  return std::forward<Body>(body)();
}

}  // namespace vorn::VornLog
