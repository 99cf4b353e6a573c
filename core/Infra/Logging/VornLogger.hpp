#pragma once
// The logger of one category; get one from VornLog (VornLog::persistence,
// VornLog::logger(category)). Plain value, safe on any thread.
//
//   VornLog::persistence.error("transcript.saveFailed",
//                              {{"error", LogValue::error(e)}, {"utterances", LogValue::count(n)}});
//
// Each event belongs to the `meeting` argument when given, otherwise to the meeting bound
// to the calling thread by VornLog::MeetingScope (or withMeeting), otherwise to none.
// debug, info and notice reach the file only when `persist` is true (false unless
// given); warning, error and fault always do while the file sink is on. The system log
// and the standard-error mirror see every event, persisted or not. Nothing here throws, except that interval() rethrows its body's exception.

#include <optional>
#include <type_traits>
#include <utility>

#include "Infra/Logging/LogCategory.hpp"
#include "Infra/Logging/LogInterval.hpp"
#include "Infra/Logging/LogLevel.hpp"
#include "Infra/Logging/LogMetadata.hpp"
#include "Infra/Logging/LogStaticText.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

class VornLogger {
 public:
  constexpr explicit VornLogger(LogCategory category) : category_(category) {}

  constexpr LogCategory category() const { return category_; }

  void debug(LogStaticText event, LogMetadata metadata = {}, std::optional<UUID> meeting = std::nullopt,
             bool persist = false) const;
  void info(LogStaticText event, LogMetadata metadata = {}, std::optional<UUID> meeting = std::nullopt,
            bool persist = false) const;
  void notice(LogStaticText event, LogMetadata metadata = {}, std::optional<UUID> meeting = std::nullopt,
              bool persist = false) const;
  void warning(LogStaticText event, LogMetadata metadata = {}, std::optional<UUID> meeting = std::nullopt) const;
  void error(LogStaticText event, LogMetadata metadata = {}, std::optional<UUID> meeting = std::nullopt) const;
  void fault(LogStaticText event, LogMetadata metadata = {}, std::optional<UUID> meeting = std::nullopt) const;

  // Runs `body` inside a signpost interval named `name`, ending the interval whether the
  // body returns or throws; gives back the body's result or rethrows its exception.
  template <class Body>
  std::invoke_result_t<Body&> interval(LogStaticText name, Body&& body) const {
    LogInterval open = beginInterval(name);
    return body();  // `open` ends the interval on the way out, normal or not
  }
  // Opens a signpost interval; it ends at end() or when the last owner drops it.
  LogInterval beginInterval(LogStaticText name) const;
  // One signpost point of interest carrying the metadata. Goes to no log sink, and names
  // no meeting.
  void signpostEvent(LogStaticText name, const LogMetadata& metadata = {}) const;

  friend constexpr bool operator==(VornLogger, VornLogger) = default;

 private:
  void log(LogLevel level, LogStaticText event, LogMetadata&& metadata, const std::optional<UUID>& meeting,
           bool persist) const;

  LogCategory category_;
};

}  // namespace vorn
