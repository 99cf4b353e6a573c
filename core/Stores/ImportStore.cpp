// The import queue: acceptance, preparation, the pump, retry, recovery and adoption.
// Processing of one job is in ImportStore+Processing.cpp.

#include "Stores/ImportStore.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Audio/AudioTrackExtractor.hpp"
#include "Database/AppDatabase.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/SessionPlace.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileCreationDate.hpp"
#include "Platform/FileSizes.hpp"
#include "Platform/FolderListing.hpp"
#include "Services/Prefs.hpp"
#include "Stores/ImportTexts.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// The parameter is taken by value and changed in place. The lambda takes unsigned char because
// std::tolower is undefined for negative values, and bytes of non-ASCII names can be negative as
// plain char.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// An unreadable size and an empty file both give 0; 3,145,728 bytes give 3.0.
double sizeInMB(const fs::path& file) {
  const auto sizes = FileSizes::current().sizes(file);
  if (!sizes || !sizes->fileSize) return 0;
  return static_cast<double>(*sizes->fileSize) / 1048576.0;
}

// The length of an audio file in whole milliseconds (frames / rate * 1000, truncated);
// none when it cannot be opened or the figure is no finite 64-bit number.
std::optional<std::int64_t> audioFileDurationMs(const fs::path& file) {
  try {
    auto open = AudioFileReader::current().open(file);
    const double ms = static_cast<double>(open->length()) / open->processingFormat().sampleRate * 1000.0;
    // A sample rate of zero makes the division infinite or NaN, which isfinite stops. The upper
    // bound is 2^63, because converting a double at or beyond it to int64 is undefined. For
    // example, 66,150 frames at 44,100 Hz give 1.5 s, so 1500.
    if (!std::isfinite(ms) || ms < 0 || ms >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(ms);
  } catch (const std::exception&) {
    // A reader that throws counts as no duration, which finishPreparation turns into a refusal
    // instead of an exception escaping the preparation task.
    return std::nullopt;
  }
}

Date creationDateOr(const fs::path& file, Date fallback) {
  const auto created = fileCreationDate(file);
  if (!created) return fallback;
  return Date::fromSecondsSince1970(std::chrono::duration<double>(created->time_since_epoch()).count());
}

}  // namespace

// The library's extension includes the dot, so "Talk.MP3" gives ".MP3" and then "mp3". The empty
// case is tested first because substr(1) on an empty string throws.
std::string ImportStore::extensionOf(const fs::path& file) {
  std::string extension = file.extension().string();
  return lowered(extension.empty() ? extension : extension.substr(1));
}

// Whatever is not in the video set counts as audio here, so the answer is meaningful only for
// files that enqueue has let through.
bool ImportStore::isVideo(const fs::path& file) { return supportedVideoExtensions().contains(extensionOf(file)); }

const std::set<std::string>& ImportStore::supportedAudioExtensions() {
  static const std::set<std::string> extensions = {"m4a", "mp3", "wav", "flac", "aac", "aiff", "aif", "caf"};
  return extensions;
}

const std::set<std::string>& ImportStore::supportedVideoExtensions() {
  static const std::set<std::string> extensions = {"mp4", "m4v", "mov", "qt", "3gp", "3g2"};
  return extensions;
}

std::shared_ptr<ImportStore> ImportStore::make(std::shared_ptr<MeetingStore> meetings,
                                               std::shared_ptr<InferenceEngine> inference, fs::path sessionsRoot,
                                               IsBlocked isBlocked, VoiceprintsProvider voiceprintsProvider,
                                               std::chrono::nanoseconds blockedPollInterval) {
  // Passkey is private, so the public constructor that make_shared needs can be used only from
  // within the class. The store has to be owned by a shared_ptr, since enqueue calls
  // shared_from_this and the pump weak_from_this.
  return std::make_shared<ImportStore>(Passkey(), std::move(meetings), std::move(inference), std::move(sessionsRoot),
                                       std::move(isBlocked), std::move(voiceprintsProvider), blockedPollInterval);
}

ImportStore::ImportStore(Passkey, std::shared_ptr<MeetingStore> meetings, std::shared_ptr<InferenceEngine> inference,
                         fs::path sessionsRoot, IsBlocked isBlocked, VoiceprintsProvider voiceprintsProvider,
                         std::chrono::nanoseconds blockedPollInterval)
    : meetings_(std::move(meetings)),
      inference_(std::move(inference)),
      sessionsRoot_(std::move(sessionsRoot)),
      isBlocked_(std::move(isBlocked)),
      voiceprintsProvider_(std::move(voiceprintsProvider)),
      blockedPollInterval_(blockedPollInterval) {}

bool ImportStore::hasActiveJobs() const {
  // Failed jobs stay in the list for a later retry, so a non-empty queue alone does not mean there
  // is work.
  return std::any_of(jobs.value().begin(), jobs.value().end(),
                     [](const Job& job) { return !job.state.is<JobState::failed>(); });
}

const ImportStore::Job* ImportStore::findJob(const UUID& jobID) const {
  const auto& list = jobs.value();
  auto found = std::find_if(list.begin(), list.end(), [&](const Job& job) { return job.id == jobID; });
  return found == list.end() ? nullptr : &*found;
}

void ImportStore::updateJob(const UUID& jobID, const std::function<void(Job&)>& change) {
  // With an unknown id the observable is not touched at all. Callers rely on this when a job may
  // have left the queue while slow work ran elsewhere.
  if (!findJob(jobID)) return;
  jobs.update([&](std::vector<Job>& list) {
    for (Job& job : list) {
      if (job.id == jobID) {
        change(job);
        return;
      }
    }
  });
}

void ImportStore::removeJobs(const UUID& jobID) {
  if (!findJob(jobID)) return;
  jobs.update([&](std::vector<Job>& list) {
    std::erase_if(list, [&](const Job& job) { return job.id == jobID; });
  });
}

// Acceptance --------------------------------------------------------------------------

void ImportStore::enqueue(const std::vector<fs::path>& urls) {
  std::vector<Job> accepted;
  std::vector<RejectedFile> rejected;
  for (const fs::path& url : urls) {
    const std::string extension = extensionOf(url);
    const std::string filename = url.filename().string();
    if (!supportedVideoExtensions().contains(extension) && !supportedAudioExtensions().contains(extension)) {
      VornLog::importing.warning("rejected.unsupported", {{"file", LogValue::path(url)}});
      rejected.push_back({filename, ImportTexts::unsupportedFormat(extension)});
      continue;
    }
    // No meetingID is set yet, so isReady() is false and the pump passes over the job until
    // preparation has linked a meeting to it.
    accepted.push_back(Job{.id = UUID::random(), .sourceURL = url, .filename = filename, .sizeMB = sizeInMB(url)});
  }
  if (!rejected.empty()) callHook(onFilesRejected, rejected);

  std::vector<UUID> ids;
  for (const Job& job : accepted) ids.push_back(job.id);
  jobs.update([&](std::vector<Job>& list) { list.insert(list.end(), accepted.begin(), accepted.end()); });
  VornLog::importing.notice("enqueue",
                            {{"accepted", LogValue::count(static_cast<std::int64_t>(accepted.size()))},
                             {"rejected", LogValue::count(static_cast<std::int64_t>(rejected.size()))},
                             {"queued", LogValue::count(static_cast<std::int64_t>(jobs.value().size()))}},
                            std::nullopt, true);

  // The preparation task holds the store until it ends, and lets go of it on the main
  // thread, where the store lives.
  DetachedTask<>([store = shared_from_this(), ids = std::move(ids)]() mutable {
    // Refusals are gathered over the whole batch so that the hook is called once with all of them,
    // not once per file.
    std::vector<RejectedFile> undecodable;
    for (const UUID& id : ids) {
      if (auto refused = store->prepare(id)) undecodable.push_back(std::move(*refused));
    }
    // The pump is started only after the last file of the batch was probed. A pump that is already
    // running can take a prepared job earlier, since it rereads the queue before each job.
    callOn(SerialExecutor::main(), [&] {
      if (!undecodable.empty()) callHook(store->onFilesRejected, undecodable);
      store->pumpIfNeeded();
    });
    // The lambda is mutable so that this really moves the pointer. The posted closure then holds
    // this task's reference, and if it is the last one, the store is destroyed on the main thread.
    SerialExecutor::main().post([release = std::move(store)] {});
  });
}

// Preparation -------------------------------------------------------------------------

std::optional<ImportStore::RejectedFile> ImportStore::prepare(const UUID& jobID) {
  struct Probe {
    fs::path source;
    std::string filename;
    bool video;
  };
  // The needed fields are copied out on the main thread, because a pointer from findJob does not
  // outlive the next change of the queue.
  const auto probe = callOn(SerialExecutor::main(), [&]() -> std::optional<Probe> {
    const Job* job = findJob(jobID);
    // A job that has gone, or that already has a meeting, is skipped without a refusal, so a
    // second meeting is never made for it.
    if (!job || job->meetingID) return std::nullopt;
    return Probe{job->sourceURL, job->filename, isVideo(job->sourceURL)};
  });
  if (!probe) return std::nullopt;

  // Off the main thread: probing reads the file.
  const std::optional<std::int64_t> durationMs =
      probe->video ? AudioTrackExtractor::audioDurationMs(probe->source) : audioFileDurationMs(probe->source);

  return callOn(SerialExecutor::main(),
                [&] { return finishPreparation(jobID, probe->source, probe->filename, probe->video, durationMs); });
}

std::optional<ImportStore::RejectedFile> ImportStore::finishPreparation(const UUID& jobID, const fs::path& source,
                                                                       const std::string& filename, bool video,
                                                                       std::optional<std::int64_t> durationMs) {
  // The job is removed before any meeting exists, so a refused file leaves nothing behind in the
  // library.
  if (!durationMs) {
    VornLog::importing.warning("rejected.undecodable", {{"file", LogValue::path(source)}, {"video", LogValue::flag(video)}});
    removeJobs(jobID);
    return RejectedFile{filename, video ? ImportTexts::noAudioTrack() : ImportTexts::undecodable()};
  }
  const Date now = Date::now();
  Meeting meeting;
  meeting.id = UUID::random();
  // The title is the file name without its last extension: "Standup.m4a" becomes "Standup".
  meeting.title = source.stem().string();
  meeting.source = MeetingSource::imported;
  // The meeting is marked processing from the start, although its job is still waiting. That lets
  // recoverInterruptedImports recognise an import that was cut off while still in the queue.
  meeting.state = MeetingState::processing{0, isBlocked_() ? ImportTexts::waitingForRecording() : ImportTexts::waitingInQueue()};
  meeting.startedAt = creationDateOr(source, now);
  meeting.createdAt = now;
  meeting.durationMs = *durationMs;
  meeting.titleIsCustom = false;
  meeting.language = Prefs::defaultLanguage();
  // The session folder is named by an identifier of its own, never the meeting's.
  meeting.sessionPath = (sessionsRoot_ / UUID::random().uuidString() / "audio").string();
  // The meeting is added before the job gets its id. Setting meetingID makes the job ready, and
  // the pump must then find the meeting in place.
  meetings_->add(meeting);
  updateJob(jobID, [&](Job& job) { job.meetingID = meeting.id; });
  return std::nullopt;
}

// The pump ------------------------------------------------------------------------------

void ImportStore::pumpIfNeeded() {
  const auto& list = jobs.value();
  if (std::none_of(list.begin(), list.end(), [](const Job& job) { return job.isReady(); })) return;
  // The flag keeps it to one pump task, and so to one job at a time. Test and set need no lock
  // because both happen on the main thread.
  if (pumping_) return;
  pumping_ = true;
  pump();
}

void ImportStore::pump() {
  DetachedTask<>([weak = weak_from_this(), interval = blockedPollInterval_] {
    for (;;) {
      // Picking the next job and, when there is none, stopping are one main-thread step,
      // so a job made ready meanwhile either is picked or finds the pump gone.
      const auto next = callOn(SerialExecutor::main(), [&]() -> std::optional<UUID> {
        auto store = weak.lock();
        if (!store) return std::nullopt;
        // The first ready job in queue order wins; failed and unprepared ones are stepped over and
        // do not hold up those behind them.
        for (const Job& job : store->jobs.value()) {
          if (job.isReady()) return job.id;
        }
        callHook(store->onTranscriptionSettled);
        store->pumping_ = false;
        return std::nullopt;
      });
      if (!next) return;
      // The wait holds no strong reference between questions, so the store can go away meanwhile.
      // In that case the answer is false, the loop ends, and the lock below ends the task.
      while (callOn(SerialExecutor::main(), [&] {
        auto store = weak.lock();
        return store && store->isBlocked_();
      })) {
        try {
          sleepFor(interval);
        } catch (const CancellationError&) {
        }
      }
      // From here the store is kept alive until process returns. The reference is then given up on
      // the main thread, as in enqueue.
      auto store = weak.lock();
      if (!store) return;
      store->process(*next);
      SerialExecutor::main().post([release = std::move(store)] {});
    }
  });
}

// Retry, recovery and adoption --------------------------------------------------------

bool ImportStore::retry(const UUID& meetingID) {
  const auto& list = jobs.value();
  auto listed = std::find_if(list.begin(), list.end(), [&](const Job& job) { return job.meetingID == meetingID; });
  if (listed != list.end()) {
    // A job that is waiting or processing is left alone, so asking twice cannot queue the same
    // import twice.
    if (!listed->state.is<JobState::failed>()) return false;
    // The job still has its meetingID, so going back to waiting makes it ready at once, without
    // another preparation.
    updateJob(listed->id, [](Job& job) { job.state = JobState::waiting{}; });
  } else {
    // Nothing is listed, for example after a restart. The adoption comes last in the condition
    // because it queues a job, which must not happen for a meeting that fails the other tests.
    const auto meeting = meetings_->meeting(meetingID);
    if (!meeting || meeting->source != MeetingSource::imported || !meeting->state.is<MeetingState::failed>() ||
        !adoptCopiedImport(*meeting)) {
      return false;
    }
    meetings_->updateState(meetingID, MeetingState::processing{0, ImportTexts::waitingInQueue()});
  }
  // Readiness need not be checked as in pumpIfNeeded: both branches above have just left a ready
  // job in the queue.
  if (!pumping_) {
    pumping_ = true;
    pump();
  }
  return true;
}

void ImportStore::recoverInterruptedImports() {
  // The launch repair has already failed every meeting it found processing, with its own
  // reason: those are the imports an earlier run left unfinished too.
  const std::vector<Meeting> listed = meetings_->meetings.value();
  for (const Meeting& meeting : listed) {
    if (meeting.source != MeetingSource::imported) continue;
    const auto* failed = meeting.state.as<MeetingState::failed>();
    // Failures with any other reason are real results of an earlier attempt and stay as they are
    // until the user retries them.
    const bool interrupted = meeting.state.is<MeetingState::processing>() ||
                             (failed && failed->reason == AppDatabase::interruptedReason);
    if (!interrupted) continue;
    // False also means that the meeting already has a job, and the else branch would then fail a
    // queued import. This is why recovery has to run before anything is queued.
    if (adoptCopiedImport(meeting)) {
      meetings_->updateState(meeting.id, MeetingState::processing{0, ImportTexts::waitingInQueue()});
    } else {
      meetings_->updateState(meeting.id, MeetingState::failed{ImportTexts::interruptedAndGone()});
    }
  }
  pumpIfNeeded();
}

bool ImportStore::adoptCopiedImport(const Meeting& meeting) {
  const auto& list = jobs.value();
  // Keeps to one job per meeting.
  if (std::any_of(list.begin(), list.end(), [&](const Job& job) { return job.meetingID == meeting.id; })) return false;
  // Where the folder is now: a library moved whole keeps it at its place.
  const auto copy = copiedOriginal(
      meeting.sessionPath ? std::optional(SessionPlace::resolve(*meeting.sessionPath, sessionsRoot_).string())
                          : std::nullopt);
  if (!copy) return false;
  // Source and copy are the same file, and meetingID is already set, so the job is ready without
  // passing through prepare. Its filename is that of the copy, such as "original.m4a", not the
  // user's own.
  Job job{.id = UUID::random(),
          .sourceURL = *copy,
          .filename = copy->filename().string(),
          .sizeMB = sizeInMB(*copy),
          .state = JobState::waiting{},
          .meetingID = meeting.id,
          .copiedURL = *copy};
  jobs.update([&](std::vector<Job>& all) { all.push_back(std::move(job)); });
  return true;
}

std::optional<fs::path> ImportStore::copiedOriginal(const std::optional<std::string>& sessionPath) {
  if (!sessionPath) return std::nullopt;
  const auto listed = listFolder(*sessionPath);
  if (!listed) return std::nullopt;
  for (const ListedEntry& entry : *listed) {
    // "original.m4a" matches, while "original.m4a.partial" is passed over because its last
    // extension is ".partial". A bare "original" lacks the dot and does not match.
    if (entry.name.starts_with("original.") && entry.path.extension() != ".partial") return entry.path;
  }
  return std::nullopt;
}

}  // namespace vorn
