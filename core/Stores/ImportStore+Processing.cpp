// Processing of one import job, on the pump task: the audio brought into the session
// folder after a disk-space test, the listening file started, the transcription with its
// watcher and progress, the save, and every failure turned into one reason.


#include "Audio/AudioTrackExtractor.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/SessionPlace.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Stores/ImportStore.hpp"
#include "Stores/ImportTexts.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// Estimated size of the audio taken from a video, per second of playing time: one hour gives 3600
// * 40000 = 144,000,000 bytes.
constexpr double kVideoBytesPerSecond = 40000;
constexpr double kBytesPerMB = 1048576;
// Must stay free on top of the estimated need.
constexpr std::uint64_t kHeadroomBytes = 500 * 1048576ull;

// The path with "." and ".." resolved and no trailing separator.
fs::path standardized(const fs::path& path) {
  // A path such as "a/b/." normalizes to "a/b/", whose parent_path is "a/b" and not "a". The
  // trailing separator is dropped here because bringAudioIn climbs two levels with parent_path. A
  // bare root has no relative path and stays as it is.
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// The free bytes of the volume that holds `folder`, asked of the nearest folder that
// exists (the sessions folder is made by the first import); none when unreadable.
std::optional<std::uint64_t> capacityFor(fs::path folder) {
  // Climbs until a folder exists. A relative path can run out of parents and become empty, in
  // which case the current folder is asked instead.
  std::error_code error;
  while (!folder.empty() && !fs::exists(folder, error) && folder.has_relative_path()) folder = folder.parent_path();
  try {
    return FileIO::current().availableCapacity(folder.empty() ? fs::path(".") : folder);
  } catch (const std::exception&) {
    // With no figure, bringAudioIn skips the space test and goes ahead.
    return std::nullopt;
  }
}

// Used to clear leftovers that are often not there, so a failed removal is no reason to stop the
// import.
void removeIgnoringErrors(const fs::path& file) {
  try {
    FileIO::current().remove(file);
  } catch (const std::exception&) {
  }
}

// Copies `source` to `destination` through the file layer, synced. A failure leaves what
// was written for the next attempt to clear.
void copyFile(const fs::path& source, const fs::path& destination) {
  ReadableFile in(source);
  auto out = FileIO::current().open(destination, FileIO::Open::truncate);
  std::string buffer(1 << 20, '\0');
  // Reads up to 1 MiB at a time; the last block may be shorter, so only the bytes read are
  // written, and a count of 0 ends the loop.
  while (const std::size_t count = in.readFully(buffer.data(), buffer.size())) {
    out->write(std::string_view(buffer.data(), count));
  }
  // The data is synced before bringAudioIn moves the file to its final name, so that name does not
  // stand for content still waiting to be written.
  out->fullSync();
  out->close();
}

}  // namespace

// What processing needs of the job and its meeting, read once on the main thread.
struct ImportStore::Inputs {
  UUID jobID;
  UUID meetingID;
  fs::path source;
  fs::path audioFolder;  // empty when the meeting has none
  bool video = false;
  double sizeMB = 0;
  std::int64_t durationMs = 0;
  TranscriptionLanguage language = TranscriptionLanguage::chineseMixed;
  // Set by begin only when the recorded copy still exists; bringAudioIn then returns it without
  // testing space or copying again.
  std::optional<fs::path> copied;  // the audio already in place
};

// One transcription run. Read and written on the main thread only: progress reports are
// applied while the run transcribes and dropped once its outcome is handled, so a report
// that arrives late cannot undo a save, a failure or a yield.
struct ImportStore::TranscriptionRun {
  bool transcribing = false;
};

// Runs one job from start to outcome and blocks its thread meanwhile. Job and meeting state is
// touched only through hops to the main thread: begin takes a snapshot, bringAudioIn and the
// engine work from it, and finishTranscription or handleFailure records the result.
void ImportStore::process(const UUID& jobID) {
  auto& main = SerialExecutor::main();
  const std::optional<Inputs> inputs = callOn(main, [&] { return begin(jobID); });
  if (!inputs) return;

  // Filled in by bringAudioIn and kept outside the try block, so that the disk-full message can
  // name the size even though the call threw.
  std::int64_t neededBytes = 0;
  fs::path audio;
  try {
    audio = bringAudioIn(*inputs, neededBytes);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    callOn(main, [&] { handleFailure(*inputs, error, neededBytes); });
    return;
  }

  // Started and left to run: the import goes on whatever becomes of it.
  DetachedTask<>([folder = inputs->audioFolder, meeting = inputs->meetingID] {
    // A failure here is only logged: the transcription reads the imported audio, not the playback
    // file.
    try {
      PlaybackMixdown::ensurePlaybackFileSerialized(folder);
    } catch (const std::exception& error) {
      VornLog::playback.error("mixdown.failed", {{"error", LogValue::error(error)}}, meeting);
    }
  });

  // Shared with the progress callback, which may outlive this call.
  auto run = std::make_shared<TranscriptionRun>();
  struct Gathered {
    std::vector<Voiceprint> voiceprints;
    std::string context;
  };
  // Both providers run on the main thread. The flag goes up in the same step, before the engine
  // starts, so that the first progress reports are not dropped.
  const Gathered gathered = callOn(main, [&] {
    run->transcribing = true;
    return Gathered{voiceprintsProvider_(), asrContextProvider ? asrContextProvider(inputs->meetingID) : std::string()};
  });

  // Holds the store weakly, so an engine that keeps the callback does not keep the store alive.
  InferenceEngine::Progress progress = [weak = weak_from_this(), run, jobID, meeting = inputs->meetingID](
                                           const TranscriptionProgress& report) {
    // Posts without waiting, so the engine is not held up by the main thread. The flag is tested
    // when the report is applied, not when it is sent; reports queued behind the outcome are
    // therefore dropped.
    SerialExecutor::main().post([weak, run, jobID, meeting, report] {
      auto store = weak.lock();
      if (store && run->transcribing) store->applyProgress(jobID, meeting, report);
    });
  };
  Task<Transcript> transcription;
  {
    VornLog::MeetingScope scope(inputs->meetingID);
    transcription = Task<Transcript>([engine = inference_, audio, language = inputs->language, gathered, progress] {
      return engine->transcribe(audio, language, gathered.voiceprints, gathered.context, progress);
    });
  }
  // A recording that begins takes precedence: the watcher cancels the transcription.
  Task<> watcher([weak = weak_from_this(), &transcription, interval = blockedPollInterval_] {
    // Sleeps before each test, so the first look comes one interval after the start. Cancelling
    // the watcher ends it at the check here, in the sleep or in the hop to the main thread.
    for (;;) {
      if (Cancellation::isCancelled()) return;
      try {
        sleepFor(interval);
      } catch (const CancellationError&) {
        return;
      }
      bool blocked = false;
      try {
        blocked = callOn(SerialExecutor::main(), [weak] {
          auto store = weak.lock();
          // A store that is gone counts as not blocked.
          return store && store->isBlocked_();
        });
      } catch (const CancellationError&) {
        return;
      }
      // When the cancelled transcription ends with CancellationError, handleFailure treats it as a
      // yield and puts the job back to waiting.
      if (blocked) {
        transcription.cancel();
        return;
      }
    }
  });

  // Just one of these two is filled: finishTranscription takes a missing transcript as failure and
  // then reads the error.
  std::optional<Transcript> transcript;
  std::exception_ptr error;
  try {
    transcript.emplace(transcription.value());
  } catch (...) {
    error = std::current_exception();
    watcher.cancel();
  }
  callOn(main, [&] { finishTranscription(*inputs, run, std::move(transcript), error, neededBytes); });
  watcher.cancel();
}

// Marks the job and its meeting as processing and returns the snapshot the rest of the run works
// from. Gives none when the job is no longer listed or has no meeting identifier; a job whose
// meeting is gone is also removed. Call on the main thread.
std::optional<ImportStore::Inputs> ImportStore::begin(const UUID& jobID) {
  const Job* listed = findJob(jobID);
  if (!listed || !listed->meetingID) return std::nullopt;
  // A copy is used from here on, because updateJob changes the listed job before its fields are
  // read again below.
  const Job job = *listed;
  const auto meeting = meetings_->meeting(*job.meetingID);
  if (!meeting) {
    removeJobs(jobID);
    return std::nullopt;
  }
  const std::string stage = ImportTexts::preparing();
  updateJob(jobID, [&](Job& j) { j.state = JobState::processing{0, stage}; });
  meetings_->updateState(meeting->id, MeetingState::processing{0, stage});
  VornLog::importing.notice("job.start",
                            {{"file", LogValue::path(job.sourceURL)},
                             {"sizeMB", LogValue::count(static_cast<std::int64_t>(job.sizeMB))},
                             {"remaining", LogValue::count(static_cast<std::int64_t>(jobs.value().size()))}},
                            meeting->id, true);

  Inputs inputs{.jobID = jobID,
                .meetingID = meeting->id,
                .source = job.sourceURL,
                .audioFolder = meeting->sessionPath
                                   ? standardized(SessionPlace::resolve(*meeting->sessionPath, sessionsRoot_))
                                   : fs::path(),
                .video = isVideo(job.sourceURL),
                .sizeMB = job.sizeMB,
                .durationMs = meeting->durationMs,
                .language = meeting->language,
                .copied = std::nullopt};
  std::error_code ignored;
  // The file may have been deleted since it was recorded, in which case the audio is brought in
  // afresh.
  if (job.copiedURL && fs::exists(*job.copiedURL, ignored)) inputs.copied = job.copiedURL;
  return inputs;
}

// Returns the path of the audio in the session folder, copying it or extracting it from a video
// first if needed. neededBytes is set before the space test can throw, and stays 0 when the audio
// is already in place.
fs::path ImportStore::bringAudioIn(const Inputs& inputs, std::int64_t& neededBytes) {
  if (inputs.copied) return *inputs.copied;
  if (inputs.audioFolder.empty()) throw std::runtime_error("the meeting has no audio folder");

  const fs::path& folder = inputs.audioFolder;
  const fs::path destination = folder / (inputs.video ? std::string("original.m4a") : "original." + extensionOf(inputs.source));
  // A video is judged by its playing time, since only its audio is kept; other files by their own
  // size.
  neededBytes = static_cast<std::int64_t>(inputs.video ? static_cast<double>(inputs.durationMs) / 1000.0 * kVideoBytesPerSecond
                                                       : inputs.sizeMB * kBytesPerMB);
  const auto capacity = capacityFor(folder.parent_path().parent_path());
  // Free space must exceed need plus headroom; an equal amount is refused. For an hour of video
  // that is more than 144,000,000 + 524,288,000 = 668,288,000 bytes.
  if (capacity && !(static_cast<std::uint64_t>(neededBytes) + kHeadroomBytes < *capacity)) {
    throw ImportError(ImportError::Kind::diskFull);
  }
  FileIO::current().createDirectories(folder);

  // The work goes to a temporary name in the same folder, so an interrupted copy or extraction
  // never appears under the final name.
  const fs::path temporary = inputs.video ? folder / "extract-partial.m4a" : fs::path(destination.string() + ".partial");
  removeIgnoringErrors(temporary);
  if (inputs.video) {
    AudioTrackExtractor::exportFrom(inputs.source, temporary);
  } else {
    copyFile(inputs.source, temporary);
  }
  // Cleared only once the new file is complete, so a failed attempt leaves an earlier one
  // untouched.
  removeIgnoringErrors(destination);
  FileIO::current().move(temporary, destination);
  // A later attempt finds the audio in place.
  callOn(SerialExecutor::main(), [&] { updateJob(inputs.jobID, [&](Job& job) { job.copiedURL = destination; }); });
  return destination;
}

// Records the outcome of a run on the main thread: a failure, a transcript that could not be
// saved, or a finished import.
void ImportStore::finishTranscription(const Inputs& inputs, const std::shared_ptr<TranscriptionRun>& run,
                                      std::optional<Transcript> transcript, std::exception_ptr error,
                                      std::int64_t neededBytes) {
  // Comes before any state is written, so a queued report cannot overwrite the outcome with
  // progress.
  run->transcribing = false;
  if (!transcript) {
    handleFailure(inputs, error, neededBytes);
    return;
  }
  // Saved before the job is removed: when saving fails, the job stays listed as failed and
  // onTranscriptReady is not called.
  if (!meetings_->setTranscript(*transcript, inputs.meetingID)) {
    VornLog::importing.error("transcript.persistFailed", {}, inputs.meetingID);
    fail(inputs.jobID, ImportTexts::transcriptNotSaved(), inputs.meetingID);
    return;
  }
  meetings_->updateState(inputs.meetingID, MeetingState::pendingSummary{});
  removeJobs(inputs.jobID);
  VornLog::importing.notice("job.done", {{"remaining", LogValue::count(static_cast<std::int64_t>(jobs.value().size()))}},
                            inputs.meetingID, true);
  // Called last, when the transcript is stored, the meeting awaits its summary and the job is off
  // the list.
  callHook(onTranscriptReady, inputs.meetingID);
}

// Rethrows the stored exception to sort it by type. The specific handlers stand before the one for
// std::exception, which would otherwise catch any type derived from it.
void ImportStore::handleFailure(const Inputs& inputs, std::exception_ptr error, std::int64_t neededBytes) {
  const UUID& meeting = inputs.meetingID;
  try {
    std::rethrow_exception(error);
  } catch (const ExtractError& e) {
    VornLog::importing.error("job.extractFailed", {{"error", LogValue::error(e)}}, meeting);
    fail(inputs.jobID,
         e.kind() == ExtractError::Kind::noAudioTrack ? ImportTexts::noAudioTrack() : ImportTexts::extractFailed(e.text()),
         meeting);
  } catch (const ImportError&) {
    // Whole megabytes, rounded down: 144,000,000 bytes are reported as 137.
    const std::int64_t neededMB = neededBytes / static_cast<std::int64_t>(kBytesPerMB);
    VornLog::importing.error("job.diskFull", {{"neededMB", LogValue::count(neededMB)}}, meeting);
    fail(inputs.jobID, ImportTexts::diskFull(neededMB), meeting);
  } catch (const CancellationError&) {
    VornLog::importing.notice("job.yielded", {}, meeting, true);
    // A yield is not a failure: the job waits again, and its recorded copy lets the next attempt
    // skip bringing the audio in.
    updateJob(inputs.jobID, [](Job& job) { job.state = JobState::waiting{}; });
    meetings_->updateState(meeting, MeetingState::processing{0, ImportTexts::waitingForRecording()});
  } catch (const std::exception& e) {
    VornLog::importing.error("job.failed", {{"error", LogValue::error(e)}}, meeting);
    fail(inputs.jobID, ImportTexts::transcriptionFailed(e.what()), meeting);
  } catch (...) {
    VornLog::importing.error("job.failed", {{"error", LogValue::error(error)}}, meeting);
    fail(inputs.jobID, ImportTexts::transcriptionFailed("unknown error"), meeting);
  }
}

// Gives the job and its meeting the same fraction and stage. It does not test whether the run is
// still active; the progress callback in process does that first.
void ImportStore::applyProgress(const UUID& jobID, const UUID& meetingID, const TranscriptionProgress& progress) {
  updateJob(jobID, [&](Job& job) { job.state = JobState::processing{progress.fraction, progress.stage}; });
  meetings_->updateState(meetingID, MeetingState::processing{progress.fraction, progress.stage});
}

// Puts the same reason on the job and its meeting. Unlike a finished job, a failed one stays in
// the list.
void ImportStore::fail(const UUID& jobID, const std::string& reason, const UUID& meetingID) {
  updateJob(jobID, [&](Job& job) { job.state = JobState::failed{reason}; });
  meetings_->updateState(meetingID, MeetingState::failed{reason});
}

}  // namespace vorn
