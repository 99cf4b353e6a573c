// Live captions of the running recording: a session of the host's live engine is fed the
// capture engine's live audio by one task while another merges its events into the
// published partials and finished lines.

#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Services/Prefs.hpp"
#include "Stores/RecordingStore.hpp"

namespace vorn {

void RecordingStore::startLiveTranscription() {
  if (!Prefs::liveCaptions()) {
    liveCaptionsState.set(LiveCaptionsState::off);
    return;
  }
  std::shared_ptr<LiveTranscriptionEngine> engine = liveEngineProvider_ ? liveEngineProvider_() : nullptr;
  if (!engine) {
    VornLog::live.warning("engine.missing");
    liveCaptionsState.set(LiveCaptionsState::modelMissing);
    return;
  }
  liveCaptionsState.set(LiveCaptionsState::running);
  liveFeedTask_.cancel();
  liveEventTask_.cancel();

  liveFeedTask_ = DetachedTask<>([weak = weak_from_this(), engine, capture = capture_, previousStop = lastCaptureStop_] {
    std::shared_ptr<LiveTranscriptionSession> session;
    try {
      session = VornLog::live.interval("makeSession", [&] { return std::shared_ptr(engine->makeSession()); });
      if (!session) throw std::runtime_error("the live engine made no session");
    } catch (...) {
      VornLog::live.error("session.failed", {{"error", LogValue::error(std::current_exception())}});
      // A recording stopped meanwhile keeps the state it had.
      stepOnMain(weak, [](RecordingStore& store) { store.liveCaptionsState.set(LiveCaptionsState::modelMissing); });
      return;
    }

    // Whether the session belongs to a recording that still runs is decided on the main
    // thread, where the stop and a failed start cancel this task.
    if (!stepOnMain(weak, [session](RecordingStore& store) { store.attachLiveSession(session); })) {
      VornLog::live.notice("session.discarded");
      try {
        session->finish();
      } catch (...) {
      }
      return;
    }
    // The last recording's stop ends the streams read before it: this one's is read after.
    previousStop.wait();
    auto audio = capture->liveAudio();
    while (auto chunk = audio.next()) {
      if (Cancellation::isCancelled()) return;
      try {
        session->feed(*chunk);
      } catch (...) {
        // Feeding has no failure in the contract; one chunk lost does not end the captions.
      }
    }
  });
}

void RecordingStore::attachLiveSession(const std::shared_ptr<LiveTranscriptionSession>& session) {
  VornLog::live.notice("session.attached");
  liveSession_ = session;
  liveEventTask_ = DetachedTask<>([weak = weak_from_this(), session] {
    auto events = session->events();
    while (auto event = events.next()) {
      if (!stepOnMain(weak, [event = *event](RecordingStore& store) { store.apply(event); })) return;
    }
  });
}

void RecordingStore::apply(const LiveTranscriptEvent& event) {
  if (const auto* partial = event.as<LiveTranscriptEvent::partial>()) {
    livePartials.update([&](auto& partials) {
      partials.insert_or_assign(partial->track, LivePartial{partial->startMs, partial->text});
    });
    return;
  }
  const auto* line = event.as<LiveTranscriptEvent::utterance>();
  if (!line) return;
  if (livePartials.value().contains(line->track)) {
    livePartials.update([&](auto& partials) { partials.erase(line->track); });
  }
  LiveUtterance utterance{UUID::random(), line->track, line->startMs, line->endMs, line->text};
  liveUtterances.update([&](std::vector<LiveUtterance>& lines) {
    // New lines nearly always belong at the end; walk back only as far as needed, keeping
    // lines that start together in the order they arrived.
    auto at = lines.end();
    while (at != lines.begin() && std::prev(at)->startMs > utterance.startMs) --at;
    lines.insert(at, std::move(utterance));
  });
}

std::optional<std::pair<LiveTrack, std::string>> RecordingStore::currentCaption() const {
  const auto& partials = livePartials.value();
  if (!partials.empty()) {
    auto latest = partials.begin();
    for (auto it = partials.begin(); it != partials.end(); ++it) {
      if (it->second.startMs > latest->second.startMs) latest = it;
    }
    return std::pair{latest->first, latest->second.text};
  }
  const auto& lines = liveUtterances.value();
  if (!lines.empty()) return std::pair{lines.back().track, lines.back().text};
  return std::nullopt;
}

}  // namespace vorn
