#pragma once
// The voiceprint library: the people whose voices the application knows, their
// enrolment, calibration and recognition, and the speaker-enrolment wizard. The store is
// the only writer of its folder, the library folder's "voiceprints":
//   - "store.json": the library ({"space": …, "voiceprints": […]}, compact, keys sorted),
//     replaced atomically through FileIO::current() after every change that is saved, so
//     a reader in another process (the MCP server) sees the old file or the new one;
//   - "samples": one 16-bit WAV clip per stored sample, "<UUID>.wav";
//   - "scratch": the temporary files of enrolment, calibration and the wizard, emptied
//     when the store is made.
// A library of another embedding space than the engine's, or of the earlier layout (a
// bare array), is never mixed in: the whole folder is moved aside, beside it, as
// "<folder name>.discarded-<UUID>", and the library reads as empty; until that move has
// happened no save writes. A file that does not decode at all reads as empty and is set
// aside ("store.json.unreadable-<UUID>") by the next save before it writes. A file that
// could not be read for a passing reason (EMFILE, EIO) reads as empty too, is logged
// ("library.loadFailed") and is never written over: the next edit (enrolment, rename,
// delete, merge, sample, calibration, recognition mark, the wizard's save) first reads it
// again, applies to the library as stored and saves. While it still cannot be read,
// nothing is written and the list stays as it was: an enrolment throws the read's error;
// a calibration and an imported sample are refused and their tasks fail with it; rename,
// delete, merge, removeSample and markRecognized, which have nothing to give back, are
// refused and only the unchanged list shows it; the wizard's save returns 0 and keeps
// its cards. Every refusal but an enrolment's is logged ("library.editRefused").
//
// Thread: the main thread (SerialExecutor::main()) for every call and every change of the
// published state. Engine calls, joining segments, cutting clips and probing lengths run
// off it: the asynchronous operations return a Task whose main-thread steps are posted to
// the main executor and whose waits for them end when the task is cancelled, so dropping
// the Task (which cancels and waits for it) never deadlocks the main thread. A step that
// had not started by then never runs, and what the task prepared for it (a clip) is
// removed. The wizard runs on a handle the store drops freely: startWizard and
// cancelWizard return at once. Make the store with make(); its work holds it weakly.
//
// File-system failures of the library are silent: the in-memory list keeps every change,
// and the next save writes it. A clip file name is used only when it is a plain name (not
// empty, ".", ".." and without "/"): a damaged or foreign "store.json" cannot reach
// outside "samples".

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Audio/AudioClipper.hpp"
#include "Engines/SpeakerSeparationEngine.hpp"
#include "Engines/VoiceprintMath.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Logging/LogStaticText.hpp"
#include "Models/Voiceprint.hpp"
#include "Stores/VoiceprintError.hpp"
#include "Stores/VoiceprintWizard.hpp"

namespace vorn {

class VoiceprintStore : public std::enable_shared_from_this<VoiceprintStore> {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  using WizardPhase = vorn::WizardPhase;
  using WizardSession = vorn::WizardSession;
  using SpeakerCard = vorn::SpeakerCard;

  // The least total speech of an enrolment from a meeting, and of a calibration.
  static constexpr std::int64_t minEnrollMs = 5000;
  static constexpr std::int64_t minCalibrateMs = 2000;
  // A stored clip holds at most this much of the start of its audio.
  static constexpr std::int64_t clipMs = 8000;

  // Loads the library of `root` (the "voiceprints" folder) for the engine's embedding
  // space, then removes its "scratch" folder.
  static std::shared_ptr<VoiceprintStore> make(std::shared_ptr<SpeakerSeparationEngine> engine,
                                               std::filesystem::path root);
  VoiceprintStore(Passkey, std::shared_ptr<SpeakerSeparationEngine> engine, std::filesystem::path root);
  VoiceprintStore(const VoiceprintStore&) = delete;
  VoiceprintStore& operator=(const VoiceprintStore&) = delete;
  // Cancels a wizard run in progress (without waiting for it).
  ~VoiceprintStore();

  // Published state: observe it; only the store sets it.
  Observable<std::vector<Voiceprint>> voiceprints;
  Observable<WizardPhase> wizard{WizardPhases::idle{}};

  // The library ------------------------------------------------------------------------
  // An id that is not in the library makes each of these do nothing; a voiceprint or
  // sample is found as the first entry with its id.

  // Takes another engine. One of another embedding space empties the library for good:
  // the library is loaded again for the new space, so the folder is moved aside.
  void adoptEngine(std::shared_ptr<SpeakerSeparationEngine> engine);
  // Names the voiceprint `name` trimmed of blanks and line breaks; a blank name changes
  // nothing. Saves.
  void rename(const UUID& id, std::string_view name);
  // Removes the voiceprint and the clips its sampleClips name. Saves.
  void delete_(const UUID& id);
  // Folds `source` into `target` (its samples, sample count and clips) and removes
  // `source`. Saves. No clip file is moved or removed.
  void merge(const UUID& source, const UUID& target);
  // Removes one sample, its clip and the clip's name, and recomputes the embedding from
  // the samples left; never the last sample. Saves.
  void removeSample(const UUID& id, const UUID& sampleID);
  // Empties the library and removes the whole folder. Writes nothing.
  void deleteAll();
  // Shows `list` as the library without reading or writing anything; a later save writes it.
  void loadDemo(std::vector<Voiceprint> list);
  // Adds one sample of an imported file to the voiceprint: its embedding, a clip of its
  // first 8 s (when one can be cut) and its whole length. An engine failure, or an
  // embedding that is not finite, changes nothing and is not reported. value() throws only
  // the error of reading a library that still cannot be read (see above), which changes
  // nothing and leaves no clip.
  [[nodiscard]] Task<void> appendSample(const UUID& id, std::filesystem::path audio);
  // The file of a clip name inside "samples" (it need not exist); none for a name that is
  // not a plain file name.
  std::optional<std::filesystem::path> sampleURL(std::string_view clip) const;

  // Enrolment, calibration, recognition -------------------------------------------------

  // Enrols a person from one recording (read aloud or imported): the engine's embedding,
  // a clip of the first 8 s under a new name (kept in the voiceprint even when the clip
  // cannot be cut), the next colour, `name` exactly as given. Saves and logs "enroll".
  // value() throws the engine's error, VoiceprintError::unusableEmbedding, or the error of
  // reading a library that still cannot be read (see above); the library then is
  // unchanged and no clip is left.
  [[nodiscard]] Task<Voiceprint> register_(std::string name, Voiceprint::Source source, std::filesystem::path audio);
  // Enrols a person from the stretches of a meeting in which they speak: the segments are
  // joined into a scratch file, which is embedded and whose first 8 s become the clip.
  // value() throws VoiceprintError::emptyName for a blank name, tooShort (after the
  // warning "enroll.tooShort") for less than minEnrollMs of speech, unusableEmbedding, or
  // the error of creating the folders, joining, embedding or reading a library that still
  // cannot be read; the library then is unchanged. The name is stored trimmed.
  [[nodiscard]] Task<Voiceprint> registerFromMeeting(std::string name, std::filesystem::path meetingAudio,
                                                     std::vector<AudioSpan> segments);
  // Folds more speech of a meeting into a voiceprint as a sample without a clip, and marks
  // it recognised. With less than minCalibrateMs of speech, or when joining or embedding
  // fails, it is only marked recognised. value() throws only CancellationError and the
  // error of reading a library that still cannot be read (see above), which changes nothing.
  [[nodiscard]] Task<void> calibrate(const UUID& id, std::filesystem::path meetingAudio,
                                     std::vector<AudioSpan> segments);
  // Sets the voiceprint's lastRecognizedAt to now. Saves.
  void markRecognized(const UUID& id);
  // The most similar voiceprint and its similarity, when that is at least 0.35.
  std::optional<VoiceprintMath::Match> recognize(const Embedding& embedding) const;

  // The length of an audio file in whole milliseconds; 0 when it cannot be opened. Any thread.
  static std::int64_t durationMs(const std::filesystem::path& audio);

  // The speaker-enrolment wizard -----------------------------------------------------------
  // A run separates a recording with the engine of the moment, cuts up to three example
  // clips per speaker into "scratch" ("spk<speaker>-<clip>.wav"), matches each speaker
  // against the library and publishes the cards. Progress: processing(0), 0.8 × the
  // engine's fraction, 0.85 while the cards are built. Only the newest run may change
  // `wizard`: a run that was replaced or cancelled stops before its next clip and
  // publishes nothing, its progress reports included.

  // Starts a run on `audio` asking the engine for `numSpeakers` (none: the engine decides),
  // replacing any run in progress.
  void startWizard(std::filesystem::path audio, std::optional<int> numSpeakers);
  // While annotating: starts a run on the same recording with another speaker count.
  void rerunWizard(std::optional<int> numSpeakers);
  // Stops the run, closes the wizard and removes "scratch".
  void cancelWizard();
  // While annotating: sets the card's name (untrimmed) and/or its skip flag.
  void updateCard(std::int64_t id, std::optional<std::string> name, std::optional<bool> skip);
  // While annotating: saves every named card that is not skipped, as one more sample of
  // the voiceprint it matched (confidently, or by its exact name) or as a new voiceprint,
  // copying its clips into "samples"; closes the wizard and removes "scratch". Returns the
  // cards saved; 0 and nothing written in any other phase, and while the library cannot
  // be read (the wizard then stays as it was).
  // Cards published while the library could not be read were matched against a list that
  // was not the library: once it reads again (at this save, or at an earlier edit) they
  // are matched again as if it had been read before they were made, a confident match
  // naming a card left blank, and published. Where that changes what saving does other
  // than sending a card to the enrolled person of exactly its name instead of a new
  // voiceprint, this save returns 0 and writes nothing: the cards wait, matched, for the
  // person to look at them and save again.
  std::int64_t saveWizard();

 private:
  // What the store shares with its wizard runs, which never hold the store itself.
  struct WizardRuns {
    // The run that may publish; every start and cancel moves it on.
    std::atomic<std::uint64_t> current{0};
    // Runs cut their clips one at a time: a replaced run still finishing a clip and the
    // new run's clip of the same name never write at once. A run waits for its turn
    // parked (see Parking) and gives up when it is cancelled.
    std::mutex mutex;
    std::condition_variable_any turnFree;
    bool clipping = false;
  };

  std::filesystem::path storeFile() const { return root_ / "store.json"; }
  std::filesystem::path samplesFolder() const { return root_ / "samples"; }
  std::filesystem::path scratchFolder() const { return root_ / "scratch"; }

  // Loads the library; a read that fails for a passing reason reads as empty, is logged,
  // and keeps every save from writing until the library is loaded.
  void reloadFromDisk();
  // Loads the library, or throws the read's error, changing nothing, when it fails for a
  // passing reason.
  void load();
  // Before an edit: loads the library again when the last load failed for a passing
  // reason. Throws that read's error when it still cannot be read.
  void loadBeforeEdit();
  // The same, with the refusal of `edit` logged before the read's error is thrown.
  void loadForEdit(LogStaticText edit);
  // The same for an edit that cannot throw: whether it may go on; when not, the refusal
  // of `edit` is logged.
  bool loadedForEdit(LogStaticText edit);
  // Whether the folder is out of the way (moved aside, or gone).
  bool moveFolderAside();
  void persist();
  std::optional<std::size_t> indexOf(const UUID& id) const;
  // Folds a new sample into the voiceprint at `index` (samples and centroid, or the
  // weighted embedding for one without a sample list); does not save.
  void fold(std::size_t index, Voiceprint::Sample sample);
  Voiceprint newVoiceprint(std::string name, Voiceprint::Source source, Voiceprint::Sample sample,
                           std::vector<std::string> clips) const;

  static void runWizard(std::weak_ptr<VoiceprintStore> weak, std::shared_ptr<WizardRuns> runs, std::uint64_t run,
                        std::shared_ptr<SpeakerSeparationEngine> engine, std::filesystem::path audio,
                        std::optional<int> numSpeakers, std::filesystem::path scratch);
  void publishSession(WizardSession session);
  // Matches the published cards again once the library reads, when they were matched
  // while it could not be read.
  void matchCardsAgain();

  std::shared_ptr<SpeakerSeparationEngine> engine_;
  std::filesystem::path root_;
  std::string embeddingSpace_;
  // What stands between the next save and "store.json", so that nothing the store could
  // not use is ever written over.
  enum class BeforeSave {
    nothing,
    // The file is there but does not decode (or is no regular file, or is over the
    // ceiling): the save moves it aside first.
    setFileAside,
    // A library of another space (or layout) whose folder could not be moved aside: the
    // save moves it first, and writes nothing while it stays.
    moveFolderAside,
    // The file could not be read this time (EMFILE, EIO): it may hold a library, so no
    // save writes until the library is loaded again, which the next edit tries first.
    noSave,
  };
  BeforeSave beforeSave_ = BeforeSave::nothing;
  // The wizard's cards were matched while the library could not be read.
  bool cardsNeedMatching_ = false;
  std::shared_ptr<WizardRuns> wizardRuns_ = std::make_shared<WizardRuns>();
  DetachedTask<void> wizardTask_;
};

}  // namespace vorn
