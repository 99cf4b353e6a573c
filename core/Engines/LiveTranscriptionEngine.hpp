#pragma once
// The contracts of live captions: an engine that makes sessions, and one session that is
// fed captured audio and reports provisional and finished lines. See CaptureEngine.hpp for
// how the engine contracts map to threads, tasks and streams. Neither contract has
// default implementations.
//
// The recording store makes a session when a recording starts with live captions on,
// feeds it every chunk of CaptureEngine::liveAudio() in arrival order, one call at a time,
// while another task reads events(), and calls finish() when the recording stops, its
// start is abandoned, or the session is no longer needed.

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "Engines/CaptureValues.hpp"
#include "Infra/Concurrency/AsyncStream.hpp"

namespace vorn {

// What a live-caption session reports.
struct LiveTranscriptEvent {
  // The provisional text of the line being spoken on a track, replacing that track's
  // previous partial.
  struct partial {
    LiveTrack track = LiveTrack::microphone;
    std::int64_t startMs = 0;
    std::string text;
    friend bool operator==(const partial&, const partial&) = default;
  };
  // One finished line of a track; it ends that track's current partial.
  struct utterance {
    LiveTrack track = LiveTrack::microphone;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::string text;
    friend bool operator==(const utterance&, const utterance&) = default;
  };

  using Case = std::variant<partial, utterance>;
  Case value;

  // From one of the case structs, so a case converts where a LiveTranscriptEvent is expected.
  template <class C>
    requires(std::is_constructible_v<Case, C&&> && !std::is_same_v<std::remove_cvref_t<C>, LiveTranscriptEvent>)
  LiveTranscriptEvent(C&& c) : value(std::forward<C>(c)) {}

  template <class C>
  bool is() const { return std::holds_alternative<C>(value); }
  // The case's values, or null for another case.
  template <class C>
  const C* as() const { return std::get_if<C>(&value); }

  friend bool operator==(const LiveTranscriptEvent&, const LiveTranscriptEvent&) = default;
};

class LiveTranscriptionSession {
 public:
  virtual ~LiveTranscriptionSession() = default;

  virtual void feed(const LiveAudioChunk& chunk) = 0;
  virtual void finish() = 0;
  virtual AsyncStream<LiveTranscriptEvent> events() = 0;
};

class LiveTranscriptionEngine {
 public:
  virtual ~LiveTranscriptionEngine() = default;

  // A new session. Throws when none can be made; the recording then goes on without
  // live captions.
  virtual std::unique_ptr<LiveTranscriptionSession> makeSession() = 0;
};

}  // namespace vorn
