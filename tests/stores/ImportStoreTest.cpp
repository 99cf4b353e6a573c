// The import queue: acceptance and preparation on real files, the pump and its wait for
// recordings, retry, recovery after a restart and adoption.

#include <sys/stat.h>

#include "ImportFixture.hpp"
#include "Platform/Fake/FakeAudioFileReader.hpp"
#include "Stores/LanguageMismatchTrigger.hpp"
#include "Platform/FolderListing.hpp"
#include "support/Files.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Rejected = ImportStore::RejectedFile;
using JobState = ImportStore::JobState;

// This is message text and not the acceptance rule: extensions such as qt, 3g2 and aif are
// accepted although the list doesn't name them.
constexpr const char* kSupported = " (supported: M4A/MP3/WAV/FLAC/AAC/AIFF/CAF · MP4/MOV/M4V)";

// These tests run the queue from enqueue() to the saved transcript, mostly on real files in a
// temporary folder. Meetings from an earlier run are built by hand, because retry and recovery
// have to work from the database and the session folder alone, without a listed job.
class ImportStoreTest : public testing::ImportTest {
 protected:
  // A meeting as an earlier run left it, with its session folder holding `files`.
  Meeting leftBehind(const std::string& title, MeetingState state, const std::vector<std::string>& files,
                     MeetingSource source = MeetingSource::imported) {
    Meeting m = testing::makeMeeting(title, 1'741'860'000'000, source);
    m.state = std::move(state);
    // The session folder gets a random name of its own, so code that derives it from the meeting's
    // ID would not find the files.
    m.sessionPath = (sessions() / UUID::random().uuidString() / "audio").string();
    for (const auto& name : files) {
      if (name.ends_with(".m4a")) {
        fs::create_directories(*m.sessionPath);
        // Names ending in .m4a get real audio, so an adopted job can be run to its end.
        // "original.m4a.partial" doesn't end that way and gets plain text. The folder is created
        // first because copy_file doesn't create it.
        fs::copy_file(m4a("src-" + title + ".m4a", 1), fs::path(*m.sessionPath) / name);
      } else {
        testing::writeFile(fs::path(*m.sessionPath) / name, "partial copy");
      }
    }
    return m;
  }
};

TEST_F(ImportStoreTest, ABatchIsSortedIntoRefusalsAndOneMeetingThatIsTranscribed) {
  auto store = makeStore();
  const fs::path notes = bytes("notes.txt", 100, false);
  const fs::path broken = bytes("broken.mp3", 20000);
  const fs::path good = m4a("good.m4a", 3);

  store->enqueue({notes, broken, good});
  // Unsupported extensions are refused at once; the other two wait for their probes.
  ASSERT_EQ(rejections.size(), 1u);
  // This is checked before settle(), so the refusal must be reported within enqueue() itself, in a
  // single call for the batch.
  EXPECT_EQ(rejections[0], (std::vector<Rejected>{{"notes.txt", std::string("Unsupported format .txt") + kSupported}}));
  ASSERT_EQ(store->jobs.value().size(), 2u);
  EXPECT_TRUE(store->hasActiveJobs());
  const auto enqueued = logged("enqueue");
  // Accepted counts the files that passed the extension test, so broken.mp3 is still among them
  // and is refused only after its probe.
  EXPECT_EQ(enqueued["accepted"], 2);
  EXPECT_EQ(enqueued["rejected"], 1);
  EXPECT_EQ(enqueued["queued"], 2);

  settle();
  ASSERT_EQ(rejections.size(), 2u);
  EXPECT_EQ(rejections[1], (std::vector<Rejected>{{"broken.mp3", "Can't decode this file — it may be damaged"}}));
  ASSERT_EQ(store->jobs.value().size(), 1u);
  const ImportStore::Job job = store->jobs.value()[0];
  ASSERT_TRUE(job.meetingID);
  const Meeting m = meeting(*job.meetingID);
  EXPECT_EQ(m.title, "good");
  EXPECT_EQ(m.source, MeetingSource::imported);
  EXPECT_EQ(m.durationMs, 3000);
  EXPECT_EQ(m.language, TranscriptionLanguage::chineseMixed);
  EXPECT_FALSE(m.titleIsCustom);
  ASSERT_TRUE(m.sessionPath);
  const fs::path audioFolder = *m.sessionPath;
  EXPECT_EQ(audioFolder.filename(), "audio");
  EXPECT_EQ(audioFolder.parent_path().parent_path(), sessions());
  // The session folder's name must not be taken for the meeting's ID; the path stored in the
  // meeting is what links the two.
  EXPECT_NE(audioFolder.parent_path().filename().string(), m.id.uuidString());
  EXPECT_EQ(stageOf(m.id), "Preparing…");  // the pump has picked it
  EXPECT_EQ(job.state, (JobState::processing{0, "Preparing…"}));

  engine->finish(testing::makeTranscript());
  settle();
  EXPECT_EQ(testing::readFile(audioFolder / "original.m4a"), testing::readFile(good));
  EXPECT_TRUE(meeting(m.id).state.is<MeetingState::pendingSummary>());
  // The transcript is stored by the time the meeting waits for its summary, so the ready hook can
  // read it.
  EXPECT_TRUE(meetings->transcript(m.id));
  EXPECT_TRUE(store->jobs.value().empty());
  EXPECT_FALSE(store->hasActiveJobs());
  EXPECT_EQ(ready, std::vector<UUID>{m.id});
  EXPECT_EQ(settled, 1);
  EXPECT_FALSE(store->isPumping());
  ASSERT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(engine->calls()[0].audio, audioFolder / "original.m4a");
  EXPECT_EQ(engine->calls()[0].meeting, m.id);
  EXPECT_EQ(engine->calls()[0].voiceprints, 2u);
  // The listening file was made beside the audio folder.
  EXPECT_TRUE(fs::exists(audioFolder.parent_path() / "playback.m4a"));

  EXPECT_EQ(importEvents(), (std::vector<std::string>{"rejected.unsupported", "enqueue", "rejected.undecodable",
                                                      "job.start", "job.done"}));
  const auto start = logged("job.start");
  EXPECT_EQ(start["meeting"], m.id.uuidString().substr(0, 8));
  // The log gives whole megabytes, so a three-second file shows 0.
  EXPECT_EQ(start["sizeMB"], 0);
  // The running job is counted among those remaining: 1 at its start and 0 once it is done and off
  // the list.
  EXPECT_EQ(start["remaining"], 1);
  EXPECT_EQ(logged("job.done")["remaining"], 0);
}

TEST_F(ImportStoreTest, TheLanguageCheckChainsIntoTheTranscriptReadyHook) {
  auto store = makeStore();
  struct RecordingHooks {
    std::function<void(const UUID&)> onTranscriptReady;
  } recordingStore;
  std::vector<std::string> calls;
  // The recording side only has to offer an onTranscriptReady member, so a bare struct will do.
  // Install before enqueueing, or the import could finish with the old hook in place.
  LanguageMismatchTrigger::install(
      recordingStore, *store, meetings, [&](const UUID&) { calls.push_back("host"); },
      [&](const UUID&, bool) { calls.push_back("verdict"); });
  // A result given before any call is kept for the next one, so a single settle() carries the
  // import through to its hooks.
  engine->finish(testing::makeTranscript());
  store->enqueue({m4a("call.m4a", 1)});
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"host", "verdict"}));
}

TEST_F(ImportStoreTest, ExtensionsAreMatchedWithoutRegardToCase) {
  auto store = makeStore();
  struct Row {
    std::string name;
    bool accepted;
    std::string extension;
  };
  // The refusal names the last extension in lower case: "archive.tar.GZ" gives "gz", and README,
  // which has none, leaves nothing after the dot.
  const std::vector<Row> rows = {{"talk.MOV", true, ""},   {"voice.FLAC", true, ""}, {"clip.qt", true, ""},
                                 {"phone.3g2", true, ""},  {"memo.AIF", true, ""},   {"README", false, ""},
                                 {"film.mkv", false, "mkv"}, {"archive.tar.GZ", false, "gz"}};
  std::vector<fs::path> urls;
  std::vector<Rejected> refused;
  for (const Row& row : rows) {
    urls.push_back(file(row.name));
    if (!row.accepted) refused.push_back({row.name, "Unsupported format ." + row.extension + kSupported});
  }
  store->enqueue(urls);
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0], refused);
  ASSERT_EQ(store->jobs.value().size(), 5u);
  EXPECT_EQ(store->jobs.value()[0].filename, "talk.MOV");
  EXPECT_EQ(store->jobs.value()[0].sizeMB, 0);  // no such file: no size, accepted all the same

  // None of them exists: each is refused after its probe, a video for its missing audio.
  settle();
  ASSERT_EQ(rejections.size(), 2u);
  // Both probes fail on a missing file, but the reason depends on the kind: a video is said to
  // lack audio, a sound file to be damaged. The order is that of the batch.
  EXPECT_EQ(rejections[1][0], (Rejected{"talk.MOV", "This video has no audio track to transcribe"}));
  EXPECT_EQ(rejections[1][1], (Rejected{"voice.FLAC", "Can't decode this file — it may be damaged"}));
  EXPECT_TRUE(store->jobs.value().empty());
}

TEST_F(ImportStoreTest, HostileFilesAreRefusedAfterTheirProbe) {
  const fs::path empty = bytes("empty.m4a", 0);
  const fs::path noise = bytes("noise.wav", 50000);
  const fs::path whole = m4a("whole.m4a", 2);
  const fs::path cut = file("cut.m4a");
  testing::writeFile(cut, testing::readFile(whole).substr(0, static_cast<std::size_t>(fs::file_size(whole) / 2)));
  // A file that claims a rate of zero: its length in milliseconds is no number.
  FakeAudioFileReader fake;
  // 100 frames divided by a rate of 0 give infinity, which must be caught before it is turned into
  // an integer duration.
  fake.put(file("zero-rate.caf"), {AudioProcessingFormat{0, 1}, std::vector<float>(100, 0.1f), std::nullopt});
  {
    ScopedAudioFileReader scoped(fake);
    auto store = makeStore();
    store->enqueue({file("zero-rate.caf")});
    settle();
    ASSERT_EQ(rejections.size(), 1u);
    EXPECT_EQ(rejections[0][0].filename, "zero-rate.caf");
  }
  auto store = makeStore();
  store->enqueue({empty, noise, cut});
  settle();
  // The fixture collects refusals across both stores, so the first store's report is still at
  // index 0 and this batch is at index 1. Its three files are reported together.
  ASSERT_EQ(rejections.size(), 2u);
  const std::string damaged = "Can't decode this file — it may be damaged";
  EXPECT_EQ(rejections[1], (std::vector<Rejected>{{"empty.m4a", damaged}, {"noise.wav", damaged}, {"cut.m4a", damaged}}));
  EXPECT_TRUE(store->jobs.value().empty());
  // Meetings are made after a successful probe, so a refused file leaves no trace in the library.
  EXPECT_TRUE(meetings->meetings.value().empty());
}

TEST_F(ImportStoreTest, AFIFONamedLikeAudioIsRefusedAtOnceAndTheBatchGoesOn) {
  // A blocking open would wait for a writer forever, and the batch's preparation with it.
  const fs::path pipe = file("pipe.wav");
  // mkfifo doesn't create missing folders, so the parent has to exist first.
  fs::create_directories(pipe.parent_path());
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  recording = true;  // the accepted file waits, listed
  auto store = makeStore();
  store->enqueue({pipe, m4a("after.m4a", 1)});
  settle();
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0], (std::vector<Rejected>{{"pipe.wav", "Can't decode this file — it may be damaged"}}));
  ASSERT_EQ(store->jobs.value().size(), 1u);
  EXPECT_EQ(store->jobs.value()[0].filename, "after.m4a");
  EXPECT_EQ(meetings->meetings.value().size(), 1u);
  recording = false;
  // The result is queued before the poll, so the run that the poll starts can complete within it.
  engine->finish(testing::makeTranscript());
  poll();
  EXPECT_TRUE(store->jobs.value().empty());
  EXPECT_FALSE(store->hasActiveJobs());
}

TEST_F(ImportStoreTest, AnEmptyBatchOnlyLogsAndLooksForWork) {
  auto store = makeStore();
  store->enqueue({});
  settle();
  EXPECT_TRUE(rejections.empty());
  EXPECT_TRUE(store->jobs.value().empty());
  EXPECT_EQ(logged("enqueue")["queued"], 0);
  EXPECT_EQ(settled, 0);  // no job: no pump was started
  EXPECT_FALSE(store->hasActiveJobs());
}

TEST_F(ImportStoreTest, TheSameFileTwiceMakesTwoJobsAndTwoMeetings) {
  auto store = makeStore();
  // With the pump held back, a second job dropped as a duplicate would show in the size of the
  // list.
  recording = true;  // keep the pump waiting so both stay listed
  const fs::path good = m4a("twice.m4a", 1);
  store->enqueue({good});
  store->enqueue({good});
  settle();
  ASSERT_EQ(store->jobs.value().size(), 2u);
  EXPECT_NE(store->jobs.value()[0].meetingID, store->jobs.value()[1].meetingID);
  EXPECT_EQ(meetings->meetings.value().size(), 2u);
  // The stage is chosen when the meeting is made: a recording is already running here, so it names
  // the recording and not the queue.
  for (const auto& job : store->jobs.value()) EXPECT_EQ(stageOf(*job.meetingID), "Waiting for current recording to finish");
  recording = false;
  engine->finish(testing::makeTranscript());
  engine->finish(testing::makeTranscript());
  poll();
  EXPECT_TRUE(store->jobs.value().empty());
  // One pump runs both jobs and reports once at its end, not once for each job.
  EXPECT_EQ(settled, 1);
}

TEST_F(ImportStoreTest, ThePumpWaitsForARecordingByPollingAndChangesNoStage) {
  auto store = makeStore();
  // The meeting is made while no recording runs, and a recording starts the moment it is
  // listed: before the pump can pick the job, however the tasks' steps fall.
  const Subscription starts = store->jobs.observe([this](const std::vector<ImportStore::Job>& list) {
    if (!list.empty() && list[0].meetingID) recording = true;
  });
  store->enqueue({m4a("a.m4a", 1)});
  settle();
  ASSERT_EQ(store->jobs.value().size(), 1u);
  ASSERT_TRUE(recording);
  const UUID id = *store->jobs.value()[0].meetingID;
  EXPECT_EQ(stageOf(id), "Waiting in queue");
  EXPECT_TRUE(store->isPumping());
  // A waiting pump must leave the job and its meeting untouched however often it asks, so the
  // stage stays the one given at creation.
  for (int i = 0; i < 3; ++i) {
    poll();
    EXPECT_TRUE(engine->calls().empty());
    EXPECT_EQ(stageOf(id), "Waiting in queue");
    EXPECT_TRUE(store->jobs.value()[0].state.is<JobState::waiting>());
  }
  recording = false;
  poll();
  EXPECT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(stageOf(id), "Preparing…");
  // The observer is still subscribed and sets the recording flag again at a later notification. A
  // poll added after this point could therefore make the job give way.
  engine->finish(testing::makeTranscript());
}

TEST_F(ImportStoreTest, AJobStillPreparingDoesNotKeepThePumpAliveAndItsPreparationRestartsIt) {
  auto store = makeStore();
  engine->finish(testing::makeTranscript());
  engine->finish(testing::makeTranscript());
  store->enqueue({m4a("first.m4a", 1)});
  settle();
  EXPECT_EQ(settled, 1);
  // The pump ends when no job is ready, so the preparation of the next file has to start a new
  // one; otherwise that file would wait for good.
  EXPECT_FALSE(store->isPumping());

  // Ready jobs run; one still waiting for its probe is passed over until it is ready.
  store->enqueue({m4a("second.m4a", 1)});
  EXPECT_TRUE(store->hasActiveJobs());
  settle();
  EXPECT_EQ(settled, 2);
  EXPECT_EQ(engine->calls().size(), 2u);
  EXPECT_EQ(ready.size(), 2u);
}

TEST_F(ImportStoreTest, HasActiveJobsIgnoresOnlyFailedJobs) {
  auto store = makeStore();
  EXPECT_FALSE(store->hasActiveJobs());
  store->enqueue({m4a("fails.m4a", 1)});
  EXPECT_TRUE(store->hasActiveJobs());  // waiting for its preparation
  settle();
  engine->fail(std::make_exception_ptr(std::runtime_error("model crashed")));
  settle();
  ASSERT_EQ(store->jobs.value().size(), 1u);
  // A failed job stays listed so that it can be retried, but it no longer counts as work under
  // way.
  EXPECT_TRUE(store->jobs.value()[0].state.is<JobState::failed>());
  EXPECT_FALSE(store->hasActiveJobs());
}

TEST_F(ImportStoreTest, RetryQueuesOnlyFailedImportsItCanRunAgain) {
  auto store = makeStore();
  // A listed job that failed, and one that is still running.
  store->enqueue({m4a("failing.m4a", 1)});
  settle();
  engine->fail(std::make_exception_ptr(std::runtime_error("model crashed")));
  settle();
  const UUID failedID = *store->jobs.value()[0].meetingID;
  EXPECT_EQ(reasonOf(failedID), "Transcription failed: model crashed");
  store->enqueue({m4a("running.m4a", 1)});
  settle();
  // No result is queued for this job, so it stays in processing while the refusals are checked.
  const UUID runningID = *store->jobs.value()[1].meetingID;

  const Meeting notImported = leftBehind("recorded", MeetingState::failed{"x"}, {"original.m4a"}, MeetingSource::manual);
  const Meeting notFailed = leftBehind("done", MeetingState::done{}, {"original.m4a"});
  // A partial file is not a copy, and no listed job knows the source, so there is nothing to run
  // this import from.
  const Meeting noCopy = leftBehind("no copy", MeetingState::failed{"x"}, {"original.m4a.partial"});
  const Meeting copied = leftBehind("copied", MeetingState::failed{"x"}, {"original.m4a"});
  for (const Meeting& m : {notImported, notFailed, noCopy, copied}) meetings->add(m);

  struct Row {
    std::string name;
    UUID meeting;
    bool queued;
  };
  for (const Row& row : std::vector<Row>{{"a processing job", runningID, false},
                                         {"an unknown meeting", UUID::random(), false},
                                         {"a meeting that is not imported", notImported.id, false},
                                         {"a meeting that is not failed", notFailed.id, false},
                                         {"a failed import without its copy", noCopy.id, false}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(store->retry(row.meeting), row.queued);
  }
  // A refused retry must change nothing: no job is added and the meeting keeps its earlier reason.
  EXPECT_EQ(store->jobs.value().size(), 2u);
  EXPECT_EQ(reasonOf(noCopy.id), "x");

  // The listed failed job turns waiting; its meeting stays failed until processing begins.
  EXPECT_TRUE(store->retry(failedID));
  EXPECT_TRUE(store->jobs.value()[0].state.is<JobState::waiting>());
  EXPECT_EQ(reasonOf(failedID), "Transcription failed: model crashed");
  // The job is no longer failed, so a second request is refused and can't queue the same import
  // twice.
  EXPECT_FALSE(store->retry(failedID));  // now waiting

  // A failed import without a listed job is adopted from its copy.
  EXPECT_TRUE(store->retry(copied.id));
  EXPECT_EQ(stageOf(copied.id), "Waiting in queue");
  ASSERT_EQ(store->jobs.value().size(), 3u);
  EXPECT_EQ(store->jobs.value()[2].copiedURL, fs::path(*copied.sessionPath) / "original.m4a");

  // Three jobs are listed, the running one, the retried one and the adopted one, and each takes
  // one result.
  for (int i = 0; i < 3; ++i) engine->finish(testing::makeTranscript());
  settle();
  EXPECT_TRUE(store->jobs.value().empty());
  EXPECT_TRUE(meeting(copied.id).state.is<MeetingState::pendingSummary>());
}

TEST_F(ImportStoreTest, AfterARestartInterruptedImportsResumeOrFailWithTheReason) {
  // The earlier run: three imports left processing, one done.
  meetings = launch();
  const Meeting resumable = leftBehind("resumable", MeetingState::processing{0.4, "Transcribing"}, {"original.m4a"});
  const Meeting gone = leftBehind("gone", MeetingState::processing{0.1, "Preparing…"}, {"original.m4a.partial"});
  const Meeting finished = leftBehind("finished", MeetingState::done{}, {"original.m4a"});
  const Meeting recorded = leftBehind("recorded", MeetingState::processing{0.2, "x"}, {"original.m4a"}, MeetingSource::manual);
  for (const Meeting& m : {resumable, gone, finished, recorded}) meetings->add(m);
  // The first meeting store is released before makeStore() opens the database again, so the repair
  // at launch runs on what was saved.
  meetings.reset();

  // The relaunch: the launch repair fails every meeting left processing before the import
  // store looks; recovery still finds the imports among them.
  auto store = makeStore();
  EXPECT_EQ(reasonOf(resumable.id), AppDatabase::interruptedReason);
  store->recoverInterruptedImports();
  // Only a partial file is left here, so recovery replaces the repair's general reason with one
  // that tells the user to import again. The manual recording keeps the general reason, since
  // recovery deals with imports alone.
  EXPECT_EQ(reasonOf(gone.id), "Import was interrupted and the source file is gone — delete this item and import again");
  EXPECT_TRUE(meeting(finished.id).state.is<MeetingState::done>());
  EXPECT_EQ(reasonOf(recorded.id), AppDatabase::interruptedReason);
  ASSERT_EQ(store->jobs.value().size(), 1u);
  const ImportStore::Job job = store->jobs.value()[0];
  EXPECT_EQ(job.meetingID, resumable.id);
  EXPECT_EQ(job.copiedURL, fs::path(*resumable.sessionPath) / "original.m4a");
  // The path of the file first chosen isn't known after a restart, so the copy serves as source
  // too, and its own name becomes the job's filename.
  EXPECT_EQ(job.sourceURL, job.copiedURL);
  EXPECT_EQ(job.filename, "original.m4a");
  // One second of audio is far below a megabyte, so the job must keep the fraction that the log
  // drops.
  EXPECT_GT(job.sizeMB, 0);

  settle();
  EXPECT_EQ(stageOf(resumable.id), "Preparing…");
  engine->finish(testing::makeTranscript());
  settle();
  EXPECT_TRUE(meeting(resumable.id).state.is<MeetingState::pendingSummary>());
  EXPECT_EQ(engine->calls()[0].audio, *job.copiedURL);

  // Adoption happens once per meeting: a second recovery finds nothing more to do.
  store->recoverInterruptedImports();
  // The resumed meeting now waits for its summary, and the one without a copy is still failed.
  // Neither may be queued again.
  EXPECT_TRUE(store->jobs.value().empty());
}

TEST_F(ImportStoreTest, RecoveryOfAMeetingStillProcessingAdoptsItWithTheWaitingStage) {
  auto store = makeStore();
  const Meeting m = leftBehind("resumable", MeetingState::processing{0.4, "Transcribing"}, {"original.m4a"});
  meetings->add(m);
  recording = true;
  store->recoverInterruptedImports();
  // Adoption gives the queue's stage even while a recording runs, unlike a newly enqueued file,
  // whose stage would name the recording.
  EXPECT_EQ(stageOf(m.id), "Waiting in queue");
  EXPECT_TRUE(store->isPumping());
  recording = false;
  engine->finish(testing::makeTranscript());
  poll();
  EXPECT_TRUE(meeting(m.id).state.is<MeetingState::pendingSummary>());
}

TEST_F(ImportStoreTest, TheCopyIsTheFirstOriginalThatIsNotPartial) {
  // A meeting without a session path and a folder that doesn't exist both give no copy instead of
  // an error.
  EXPECT_EQ(ImportStore::copiedOriginal(std::nullopt), std::nullopt);
  EXPECT_EQ(ImportStore::copiedOriginal((temp / "nowhere").string()), std::nullopt);
  const fs::path folder = temp / "audio";
  testing::writeFile(folder / "original.mp3.partial", "x");
  // The name has to be "original" followed directly by a dot. A test for the bare prefix would
  // take "originals.mp3" for the copy.
  testing::writeFile(folder / "originals.mp3", "x");
  EXPECT_EQ(ImportStore::copiedOriginal(folder.string()), std::nullopt);
  testing::writeFile(folder / "original.mp3", "x");
  EXPECT_EQ(ImportStore::copiedOriginal(folder.string()), folder / "original.mp3");
}

}  // namespace
}  // namespace vorn
