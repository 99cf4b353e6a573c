#pragma once
// Attaches the language-mismatch check to the transcript-ready hooks of the recording
// store and the import store: after each transcript they save, the host's own handler
// runs first, then the host learns whether to offer the user another transcription
// language (LanguageMismatchPolicy).
//
// The stores share no base class; install() asks of them only the shape below.
//
//   - TranscriptReadyHookStore: a member `onTranscriptReady` that can be assigned a
//     std::function<void(const UUID&)> (the recording and import stores).
//   - MeetingLookupStore: `meeting(id)` and `transcript(id)`, callable on a non-const
//     store with a UUID, each returning something that tests as present and dereferences
//     to a Meeting or a Transcript: a std::optional, a pointer, or a shared pointer such as
//     a cached std::shared_ptr<const Transcript> (the meeting store).
//
// The meeting store is held weakly, so it is made with std::make_shared and the check
// never keeps it alive.
//
// Thread: main only, like the stores: install() there, and the stores call the hook
// there.
//
// When the environment holds VORN_LID_DEBUG (any value, the empty one too; read anew for
// every verdict) each verdict is logged as the debug event "verdict" of category "lid",
// never persisted to the log file, with "lang", "mismatch" and, for a language that has a
// metric and a transcript where it is defined, "metric" rounded to four decimals.

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "Engines/LanguageMismatch.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/UUID.hpp"
#include "Models/Meeting.hpp"
#include "Models/Transcript.hpp"
#include "Models/TranscriptionLanguage.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace detail {

// A lookup result: tests as present, and dereferences to a `Value`.
template <class Result, class Value>
concept PresentOrAbsent = requires(const Result& result) {
  { static_cast<bool>(result) };
  { *result } -> std::convertible_to<const Value&>;
};

}  // namespace detail

template <class Store>
concept TranscriptReadyHookStore = requires(Store& store, std::function<void(const UUID&)> hook) {
  store.onTranscriptReady = std::move(hook);
};

template <class Store>
concept MeetingLookupStore = requires(Store& store, const UUID& id) {
  { store.meeting(id) } -> detail::PresentOrAbsent<Meeting>;
  { store.transcript(id) } -> detail::PresentOrAbsent<Transcript>;
};

namespace LanguageMismatchTrigger {

namespace detail {

struct Reading {
  TranscriptionLanguage language;
  bool verdict;
  std::optional<double> metric;
};

// The verdict on the meeting's current transcript; none when the meeting or its
// transcript cannot be read.
template <MeetingLookupStore Meetings>
std::optional<Reading> read(Meetings& meetings, const UUID& id) {
  auto meeting = meetings.meeting(id);
  if (!meeting) return std::nullopt;
  const TranscriptionLanguage language = static_cast<const Meeting&>(*meeting).language;
  auto transcript = meetings.transcript(id);
  if (!transcript) return std::nullopt;
  const Transcript& current = *transcript;
  return Reading{language, LanguageMismatchPolicy::shouldPrompt(current, language),
                 LanguageMismatchPolicy::metric(current, language)};
}

inline void logIfAsked(const UUID& id, const Reading& reading) {
  if (!ProcessInfo::current().environment("VORN_LID_DEBUG")) return;
  LogMetadata metadata{{"lang", LogValue::tag(reading.language)}, {"mismatch", LogValue::flag(reading.verdict)}};
  if (reading.metric) metadata.set("metric", LogValue::ratio(*reading.metric));
  VornLog::lid.debug("verdict", std::move(metadata), id, false);
}

}  // namespace detail

// Sets one hook as `onTranscriptReady` of both `recording` and `imports`, dropping
// whatever they held uncalled (a host with transcript-ready work of its own passes it
// as `next`). For each meeting id the hook calls `next` (when given) first, then, unless
// the meeting store is gone, the meeting was deleted or it has no readable transcript,
// calls `onVerdict` with the id and the verdict, true or false. Calling install() again
// replaces both hooks again.
template <TranscriptReadyHookStore Recording, TranscriptReadyHookStore Imports, MeetingLookupStore Meetings>
void install(Recording& recording, Imports& imports, const std::shared_ptr<Meetings>& meetings,
             std::function<void(const UUID&)> next, std::function<void(const UUID&, bool)> onVerdict) {
  std::function<void(const UUID&)> hook = [store = std::weak_ptr<Meetings>(meetings), next = std::move(next),
                                           onVerdict = std::move(onVerdict)](const UUID& id) {
    if (next) next(id);
    std::optional<detail::Reading> reading;
    if (auto meetingStore = store.lock()) reading = detail::read(*meetingStore, id);
    if (!reading) return;
    detail::logIfAsked(id, *reading);
    if (onVerdict) onVerdict(id, reading->verdict);
  };
  recording.onTranscriptReady = hook;
  imports.onTranscriptReady = std::move(hook);
}

}  // namespace LanguageMismatchTrigger

}  // namespace vorn
