// The asynchronous operations of the voiceprint store: enrolment from one recording or
// from a meeting, calibration, and an imported sample. Each runs on a Task of its own: the
// engine, the joining of segments, the clips and the length probes there, the changes of
// the library in one step on the main thread.

#include <atomic>
#include <exception>
#include <functional>
#include <type_traits>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Platform/FileIO.hpp"
#include "Stores/VoiceprintStore.hpp"
#include "Stores/VoiceprintStoreDetail.hpp"

namespace vorn {

using namespace detail::voiceprints;

namespace {

// Runs `step` with the store on the main thread and gives back its result. The step never
// runs when the store is gone, or when the calling task is cancelled before the step has
// started (callOn then stops waiting at once and the posted step finds itself abandoned):
// `undo` then takes back what the task prepared for it, and CancellationError is thrown.
// A step that has started runs to its end; when it throws, `undo` runs too and the error
// reaches the caller. Steps capture by value: the task may be gone while its step runs.
template <class Step>
auto onMain(const std::weak_ptr<VoiceprintStore>& weak, Step step, const std::function<void()>& undo = {})
    -> std::invoke_result_t<Step&, VoiceprintStore&> {
  using Result = std::invoke_result_t<Step&, VoiceprintStore&>;
  enum : int { pending, started, abandoned };
  auto state = std::make_shared<std::atomic<int>>(pending);
  try {
    return callOn(SerialExecutor::main(), [weak, state, step = std::move(step), undo]() mutable -> Result {
      std::shared_ptr<VoiceprintStore> store = weak.lock();
      int expected = pending;
      if (!store || !state->compare_exchange_strong(expected, started)) throw CancellationError();
      try {
        return step(*store);
      } catch (...) {
        if (undo) undo();
        throw;
      }
    });
  } catch (const CancellationError&) {
    int expected = pending;
    if ((state->compare_exchange_strong(expected, abandoned) || expected == abandoned) && undo) undo();
    throw;
  }
}

// Cuts the first clipMs of `audio` into `to`; whether a file was written. Failures are
// not the enrolment's: the sample goes on without its clip.
bool cutStartQuietly(const std::filesystem::path& audio, const std::filesystem::path& to) {
  try {
    return AudioClipper::clip(audio, 0, VoiceprintStore::clipMs, to);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

Voiceprint::Sample makeSample(Voiceprint::Source source, std::string clip, Embedding embedding,
                              std::int64_t durationMs) {
  return Voiceprint::Sample{.id = UUID::random(),
                            .source = source,
                            .clip = std::move(clip),
                            .embedding = std::move(embedding),
                            .createdAt = Date::now(),
                            .durationMs = durationMs,
                            .label = ""};
}

// A task that fails at once with `error`: an edit refused before any work began.
Task<void> failedTask(std::exception_ptr error) {
  return Task<void>([error] { std::rethrow_exception(error); });
}

struct Enrolled {
  Voiceprint voiceprint;
  std::int64_t librarySize = 0;
};

}  // namespace

Task<Voiceprint> VoiceprintStore::register_(std::string name, Voiceprint::Source source, std::filesystem::path audio) {
  return Task<Voiceprint>([weak = weak_from_this(), engine = engine_, samples = samplesFolder(), name = std::move(name),
                           source, audio = std::move(audio)] {
    Embedding embedding = engine->embedding(audio);
    if (!isFinite(embedding)) throw VoiceprintError(VoiceprintError::unusableEmbedding{});

    // The clip's name is kept even when the clip cannot be cut.
    const std::string clip = newWavName();
    createFoldersQuietly(samples);
    cutStartQuietly(audio, samples / clip);
    const std::int64_t length = durationMs(audio);

    Enrolled enrolled = onMain(
        weak,
        [=](VoiceprintStore& store) {
          // A library that still cannot be read fails the enrolment with the read's error.
          store.loadBeforeEdit();
          Voiceprint v = store.newVoiceprint(name, source, makeSample(source, clip, embedding, length), {clip});
          store.voiceprints.update([&](std::vector<Voiceprint>& list) { list.push_back(v); });
          store.persist();
          return Enrolled{v, static_cast<std::int64_t>(store.voiceprints.value().size())};
        },
        [=] { removeQuietly(samples / clip); });
    VornLog::voiceprint.notice("enroll", {{"source", LogValue::tag(source)}, {"library", enrolled.librarySize}},
                               std::nullopt, true);
    return enrolled.voiceprint;
  });
}

Task<Voiceprint> VoiceprintStore::registerFromMeeting(std::string name, std::filesystem::path meetingAudio,
                                                      std::vector<AudioSpan> segments) {
  return Task<Voiceprint>([weak = weak_from_this(), engine = engine_, samples = samplesFolder(),
                           scratch = scratchFolder(), name = std::move(name), audio = std::move(meetingAudio),
                           segments = std::move(segments)] {
    const std::string trimmedName(detail::trimmed(name, detail::TrimSet::blanksAndLineBreaks));
    if (trimmedName.empty()) throw VoiceprintError(VoiceprintError::emptyName{});
    const std::int64_t total = totalMs(segments);
    if (total < minEnrollMs) {
      VornLog::voiceprint.warning("enroll.tooShort", {{"ms", total}, {"minMs", minEnrollMs}});
      throw VoiceprintError(VoiceprintError::tooShort{total});
    }
    FileIO::current().createDirectories(samples);
    FileIO::current().createDirectories(scratch);

    const ScratchFile joined(scratch / newWavName("enroll-"));
    AudioClipper::clipSegments(audio, segments, joined.path());
    Embedding embedding = engine->embedding(joined.path());
    if (!isFinite(embedding)) throw VoiceprintError(VoiceprintError::unusableEmbedding{});
    const std::string clip = newWavName();
    cutStartQuietly(joined.path(), samples / clip);

    Enrolled enrolled = onMain(
        weak,
        [=](VoiceprintStore& store) {
          store.loadBeforeEdit();
          Voiceprint v = store.newVoiceprint(trimmedName, Voiceprint::Source::meeting,
                                             makeSample(Voiceprint::Source::meeting, clip, embedding, total), {clip});
          store.voiceprints.update([&](std::vector<Voiceprint>& list) { list.push_back(v); });
          store.persist();
          return Enrolled{v, static_cast<std::int64_t>(store.voiceprints.value().size())};
        },
        [=] { removeQuietly(samples / clip); });
    VornLog::voiceprint.notice("enroll",
                               {{"source", LogValue::tag(Voiceprint::Source::meeting)},
                                {"ms", total},
                                {"segments", static_cast<std::int64_t>(segments.size())},
                                {"library", enrolled.librarySize}},
                               std::nullopt, true);
    return enrolled.voiceprint;
  });
}

Task<void> VoiceprintStore::calibrate(const UUID& id, std::filesystem::path meetingAudio,
                                      std::vector<AudioSpan> segments) {
  try {
    loadForEdit("calibrate");
  } catch (const std::exception&) {
    return failedTask(std::current_exception());
  }
  if (!indexOf(id)) return Task<void>([] {});
  const std::int64_t total = totalMs(segments);
  if (segments.empty() || total < minCalibrateMs) {
    markRecognized(id);
    return Task<void>([] {});
  }
  return Task<void>([weak = weak_from_this(), engine = engine_, scratch = scratchFolder(), id, total,
                     audio = std::move(meetingAudio), segments = std::move(segments)] {
    auto onlyMark = [&] {
      onMain(weak, [id](VoiceprintStore& store) {
        store.loadForEdit("calibrate");
        store.markRecognized(id);
      });
    };
    createFoldersQuietly(scratch);
    const ScratchFile joined(scratch / newWavName("calib-"));
    Embedding embedding;
    try {
      AudioClipper::clipSegments(audio, segments, joined.path());
      embedding = engine->embedding(joined.path());
    } catch (const CancellationError&) {
      throw;
    } catch (const std::exception&) {
      onlyMark();
      return;
    }
    if (!isFinite(embedding)) {
      onlyMark();
      return;
    }
    onMain(weak, [=](VoiceprintStore& store) {
      store.loadForEdit("calibrate");
      const auto index = store.indexOf(id);
      if (!index) return;
      store.fold(*index, makeSample(Voiceprint::Source::meeting, "", embedding, total));
      store.voiceprints.update([&](std::vector<Voiceprint>& list) { list[*index].lastRecognizedAt = Date::now(); });
      store.persist();
    });
  });
}

Task<void> VoiceprintStore::appendSample(const UUID& id, std::filesystem::path audio) {
  try {
    loadForEdit("appendSample");
  } catch (const std::exception&) {
    return failedTask(std::current_exception());
  }
  if (!indexOf(id)) return Task<void>([] {});
  return Task<void>([weak = weak_from_this(), engine = engine_, samples = samplesFolder(), id,
                     audio = std::move(audio)] {
    Embedding embedding;
    try {
      embedding = engine->embedding(audio);
    } catch (const CancellationError&) {
      throw;
    } catch (const std::exception&) {
      return;
    }
    if (!isFinite(embedding)) return;

    createFoldersQuietly(samples);
    const std::string name = newWavName();
    const std::string clip = cutStartQuietly(audio, samples / name) ? name : "";
    const std::int64_t length = durationMs(audio);
    auto undo = [=] {
      if (!clip.empty()) removeQuietly(samples / clip);
    };
    const bool kept = onMain(
        weak,
        [=](VoiceprintStore& store) {
          store.loadForEdit("appendSample");
          const auto index = store.indexOf(id);
          if (!index) return false;
          if (!clip.empty()) {
            store.voiceprints.update([&](std::vector<Voiceprint>& list) { list[*index].sampleClips.push_back(clip); });
          }
          store.fold(*index, makeSample(Voiceprint::Source::imported, clip, embedding, length));
          store.persist();
          return true;
        },
        undo);
    if (!kept) undo();  // the voiceprint went away while its sample was being made
  });
}

}  // namespace vorn
