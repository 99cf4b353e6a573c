#pragma once
// The import queue: audio and video files the user brings into the library. Every accepted
// file becomes a job; once its duration is probed it also becomes a meeting of source
// `imported`, and the jobs are then processed one at a time: the audio is copied (or, for
// a video, extracted) into the meeting's session folder after a disk-space test, the
// listening file is started, the audio is transcribed and the transcript saved. No job
// starts while a recording runs (`isBlocked`), and a transcription gives way to a
// recording that begins: it is cancelled and the job waits in the queue again. At launch
// the store re-adopts imports an earlier run left unfinished; a failed import can be
// retried from the copy kept in its session folder.
//
// Thread: the main thread (SerialExecutor::main()) for every member and hook. Slow work
// runs on tasks of its own: a preparation task per enqueue() call (probes; it holds the
// store until it ends), one pump task (it holds the store weakly; processing runs on it),
// the transcription and its watcher, and the listening-file mixdown; each hands its
// main-thread steps to the main executor. Make the store with ImportStore::make().
//
// Texts shown to the user are localized (the English text is the key); log events are in
// the "import" category (the mixdown's failure in "playback").

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "Engines/InferenceEngine.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Infra/UUID.hpp"
#include "Models/Meeting.hpp"
#include "Models/Voiceprint.hpp"
#include "Stores/MeetingStore.hpp"

namespace vorn {

class ImportStore : public std::enable_shared_from_this<ImportStore> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Where a job stands. Equality over the case and its values.
  struct JobState {
    struct waiting {
      friend bool operator==(const waiting&, const waiting&) = default;
    };
    struct processing {
      double progress = 0;  // fraction from 0 to 1
      std::string stage{};  // user-facing
      friend bool operator==(const processing&, const processing&) = default;
    };
    struct failed {
      std::string reason{};  // user-facing
      friend bool operator==(const failed&, const failed&) = default;
    };
    std::variant<waiting, processing, failed> value{};

    JobState() = default;
    template <class C>
      requires(std::is_same_v<std::remove_cvref_t<C>, waiting> || std::is_same_v<std::remove_cvref_t<C>, processing> ||
               std::is_same_v<std::remove_cvref_t<C>, failed>)
    JobState(C&& state) : value(std::forward<C>(state)) {}

    template <class C>
    bool is() const { return std::holds_alternative<C>(value); }
    template <class C>
    const C* as() const { return std::get_if<C>(&value); }
    friend bool operator==(const JobState&, const JobState&) = default;
  };

  // One imported file, identified by `id`.
  struct Job {
    UUID id{};
    // The file to read: the user's file, or for a job adopted at launch or on retry, the
    // copy of it in the session folder.
    std::filesystem::path sourceURL{};
    std::string filename{};  // sourceURL's last component
    double sizeMB = 0;       // bytes / 1,048,576; 0 when the size cannot be read
    JobState state{};
    std::optional<UUID> meetingID{};                // once preparation has made the meeting
    std::optional<std::filesystem::path> copiedURL{};  // the copy in the audio folder, once made

    // Waiting, with its meeting made.
    bool isReady() const { return state.is<JobState::waiting>() && meetingID.has_value(); }
    friend bool operator==(const Job&, const Job&) = default;
  };

  struct RejectedFile {
    std::string filename;
    std::string reason;  // localized
    friend bool operator==(const RejectedFile&, const RejectedFile&) = default;
  };

  // The disk-space test failed; the reason shown names the need where it is caught.
  class ImportError : public std::runtime_error {
   public:
    enum class Kind { diskFull };
    explicit ImportError(Kind kind) : std::runtime_error("not enough disk space"), kind_(kind) {}
    Kind kind() const { return kind_; }

   private:
    Kind kind_;
  };

  using IsBlocked = std::function<bool()>;
  using VoiceprintsProvider = std::function<std::vector<Voiceprint>()>;

  // Lower-cased extensions without the dot.
  static const std::set<std::string>& supportedAudioExtensions();
  static const std::set<std::string>& supportedVideoExtensions();

  // Starts nothing. `isBlocked` answers true while a recording runs; `blockedPollInterval`
  // is how long the pump and the transcription's watcher wait between two questions.
  static std::shared_ptr<ImportStore> make(std::shared_ptr<MeetingStore> meetings,
                                           std::shared_ptr<InferenceEngine> inference,
                                           std::filesystem::path sessionsRoot, IsBlocked isBlocked,
                                           VoiceprintsProvider voiceprintsProvider,
                                           std::chrono::nanoseconds blockedPollInterval);
  ImportStore(Passkey, std::shared_ptr<MeetingStore> meetings, std::shared_ptr<InferenceEngine> inference,
              std::filesystem::path sessionsRoot, IsBlocked isBlocked, VoiceprintsProvider voiceprintsProvider,
              std::chrono::nanoseconds blockedPollInterval);
  ImportStore(const ImportStore&) = delete;
  ImportStore& operator=(const ImportStore&) = delete;

  // Published: the queue in the order jobs were added. Observe it; only the store sets it.
  Observable<std::vector<Job>> jobs;

  // Hooks, set or replaced at any time on the main thread; each is read when called.
  // After an import's transcript was saved, its meeting moved to pendingSummary and its
  // job left the queue.
  std::function<void(const UUID&)> onTranscriptReady;
  // When the pump stops because nothing is left to process.
  std::function<void()> onTranscriptionSettled;
  // Refused files: unsupported extensions at once, undecodable files after their batch.
  std::function<void(const std::vector<RejectedFile>&)> onFilesRejected;
  // The recognition context of a meeting; "" when unset.
  std::function<std::string(const UUID&)> asrContextProvider;

  // Whether any listed job is waiting (prepared or not) or processing.
  bool hasActiveJobs() const;
  // Whether a pump task exists.
  bool isPumping() const { return pumping_; }

  // Accepts the files with a supported extension (any case) and refuses the others,
  // queues and prepares the accepted ones, and starts the pump when there is work.
  void enqueue(const std::vector<std::filesystem::path>& urls);
  // Queues a failed import again: its listed job, or, when none is listed, a failed
  // imported meeting whose session folder holds the copy. True when something was queued.
  bool retry(const UUID& meetingID);
  // Once, at launch, before anything is queued: adopts every imported meeting left
  // processing (or failed by the launch repair) whose copy is in place, fails the others,
  // then starts the pump.
  void recoverInterruptedImports();

  // The copy of the imported file in the folder at `sessionPath`: the first entry, in
  // listing order, named "original." something other than a ".partial" file.
  static std::optional<std::filesystem::path> copiedOriginal(const std::optional<std::string>& sessionPath);

 private:
  struct TranscriptionRun;
  struct Inputs;

  // Calls a hook when set, through a copy: a hook may replace itself while it runs.
  template <class Hook, class... Args>
  static void callHook(const Hook& hook, Args&&... args) {
    if (Hook copy = hook) copy(std::forward<Args>(args)...);
  }
  // The lower-cased extension without its dot ("" for none).
  static std::string extensionOf(const std::filesystem::path& file);
  static bool isVideo(const std::filesystem::path& file);

  // Preparation (on a preparation task): probes the job's duration off the main thread
  // and makes its meeting; a refusal for a file without a duration.
  std::optional<RejectedFile> prepare(const UUID& jobID);
  std::optional<RejectedFile> finishPreparation(const UUID& jobID, const std::filesystem::path& source,
                                                const std::string& filename, bool isVideo,
                                                std::optional<std::int64_t> durationMs);
  void pumpIfNeeded();
  void pump();
  bool adoptCopiedImport(const Meeting& meeting);

  // Processing of one job (on the pump task).
  void process(const UUID& jobID);
  std::optional<Inputs> begin(const UUID& jobID);
  std::filesystem::path bringAudioIn(const Inputs& inputs, std::int64_t& neededBytes);
  void finishTranscription(const Inputs& inputs, const std::shared_ptr<TranscriptionRun>& run,
                           std::optional<Transcript> transcript, std::exception_ptr error, std::int64_t neededBytes);
  void handleFailure(const Inputs& inputs, std::exception_ptr error, std::int64_t neededBytes);
  void applyProgress(const UUID& jobID, const UUID& meetingID, const TranscriptionProgress& progress);
  void fail(const UUID& jobID, const std::string& reason, const UUID& meetingID);

  // The listed job with this id; valid until `jobs` next changes.
  const Job* findJob(const UUID& jobID) const;
  void updateJob(const UUID& jobID, const std::function<void(Job&)>& change);
  void removeJobs(const UUID& jobID);

  std::shared_ptr<MeetingStore> meetings_;
  std::shared_ptr<InferenceEngine> inference_;
  std::filesystem::path sessionsRoot_;
  IsBlocked isBlocked_;
  VoiceprintsProvider voiceprintsProvider_;
  std::chrono::nanoseconds blockedPollInterval_;
  bool pumping_ = false;
};

}  // namespace vorn
