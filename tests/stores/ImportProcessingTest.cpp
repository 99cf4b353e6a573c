// Processing of import jobs: the disk test, the copy and the extraction with their
// failures, progress from the engine's own thread, giving way to a recording, the save,
// and late reports that must change nothing.

#include "ImportFixture.hpp"
#include "Platform/Fake/FakeAACFileWriter.hpp"
#include "Platform/Fake/FakeMediaAssets.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/FolderListing.hpp"
#include "support/Files.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using JobState = ImportStore::JobState;

// Each test drives an ImportStore by hand: settle() runs the queued work, poll() lets the store
// ask again whether a recording runs, and the fixture's engine holds a transcription open until
// the test reports, finishes or fails it. A test can therefore stop a job at a chosen point and
// compare the listed job with its meeting, which are updated separately.
class ImportProcessingTest : public testing::ImportTest {
 protected:
  // Enqueues `file` and runs until its transcription is under way (or its job has ended).
  UUID started(ImportStore& store, const fs::path& source) {
    // The new job is read from the back of the list, so earlier failed jobs may stay listed. Don't
    // queue an engine result first: the job would complete and leave the list before its meeting
    // ID could be read.
    store.enqueue({source});
    settle();
    EXPECT_FALSE(store.jobs.value().empty());
    return store.jobs.value().empty() ? UUID{} : *store.jobs.value().back().meetingID;
  }
  fs::path audioFolderOf(const UUID& id) const { return *meeting(id).sessionPath; }
  std::vector<std::string> namesIn(const fs::path& folder) const {
    std::vector<std::string> names;
    // A folder that can't be listed gives an empty vector, just as an empty folder does, so an
    // empty result doesn't prove that the folder exists.
    if (auto listed = listFolder(folder)) {
      for (auto& entry : *listed) names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // The size check doesn't stop the test, so call this where a job is known to be listed. Use the
  // result at once, since the next settle or poll may change the list.
  const ImportStore::Job& onlyJob(const ImportStore& store) const {
    EXPECT_EQ(store.jobs.value().size(), 1u);
    return store.jobs.value().front();
  }
};

TEST_F(ImportProcessingTest, ProgressFromTheEngineThreadReachesTheJobAndTheMeetingWhileItTranscribes) {
  auto store = makeStore();
  voiceprints = 3;
  store->asrContextProvider = [](const UUID&) { return std::string("Acme, Zhang Wei"); };
  const UUID id = started(*store, m4a("call.m4a", 1));
  engine->report({0.25, "Transcribing"});
  settle();
  EXPECT_EQ(onlyJob(*store).state, (JobState::processing{0.25, "Transcribing"}));
  EXPECT_EQ(meeting(id).state, (MeetingState::processing{0.25, "Transcribing"}));
  // The meeting store keeps writes down; the job takes every report.
  engine->report({0.255, "Transcribing"});
  settle();
  EXPECT_EQ(onlyJob(*store).state, (JobState::processing{0.255, "Transcribing"}));
  EXPECT_EQ(meeting(id).state, (MeetingState::processing{0.25, "Transcribing"}));

  const auto call = engine->calls().at(0);
  EXPECT_EQ(call.context, "Acme, Zhang Wei");
  EXPECT_EQ(call.voiceprints, 3u);
  EXPECT_EQ(call.language, meeting(id).language);
  engine->finish(testing::makeTranscript());
  settle();

  // A report that comes after the save changes nothing.
  engine->report({0.9, "Transcribing"});
  // The job has left the list and the meeting has moved on. Applying this report would put a
  // finished meeting back to processing at 0.9.
  settle();
  EXPECT_TRUE(meeting(id).state.is<MeetingState::pendingSummary>());
  EXPECT_TRUE(store->jobs.value().empty());
  EXPECT_FALSE(store->hasActiveJobs());
}

TEST_F(ImportProcessingTest, ARecordingThatStartsDuringTheTranscriptionMakesTheJobWaitAndReuseItsCopy) {
  // The fake and its scope are declared before the store, so the store is destroyed first, while
  // the file access it uses is still in place.
  FaultyFileIO io;
  ScopedFileIO scopedIO(io);
  auto store = makeStore();
  const UUID id = started(*store, m4a("long.m4a", 2));
  const fs::path copy = audioFolderOf(id) / "original.m4a";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(onlyJob(*store).copiedURL, copy);

  recording = true;
  poll();  // the watcher's first question cancels the transcription
  // Giving way is not a failure: the job goes back to waiting, stays listed and counts as active,
  // so the pump can pick it up again.
  EXPECT_TRUE(onlyJob(*store).state.is<JobState::waiting>());
  EXPECT_EQ(stageOf(id), "Waiting for current recording to finish");
  EXPECT_EQ(importEvents().back(), "job.yielded");
  EXPECT_TRUE(store->hasActiveJobs());

  // A report that lands after the yield changes nothing either.
  engine->report({0.7, "Transcribing"});
  settle();
  EXPECT_TRUE(onlyJob(*store).state.is<JobState::waiting>());
  EXPECT_EQ(stageOf(id), "Waiting for current recording to finish");

  // The pump holds the job until the recording ends, then runs it from the copy in place:
  // no disk test, no second copy.
  const int opens = io.opens();
  // With no free space a repeated disk test would fail the job, so the second run's success shows
  // that the test is skipped once the copy exists.
  io.capacity = 0;
  poll();
  EXPECT_EQ(engine->calls().size(), 1u);
  recording = false;
  poll();
  ASSERT_EQ(engine->calls().size(), 2u);
  EXPECT_EQ(engine->calls()[1].audio, copy);
  EXPECT_EQ(io.opens(), opens);  // the listening file was made by the first run
  engine->finish(testing::makeTranscript());
  settle();
  EXPECT_TRUE(meeting(id).state.is<MeetingState::pendingSummary>());
}

TEST_F(ImportProcessingTest, ARecordingThatStartsDuringTheCopyLetsItFinishAndStopsTheTranscriptionAtTheFirstPoll) {
  auto store = makeStore();
  store->enqueue({m4a("call.m4a", 1)});
  // Probe, meeting, pump started, job picked and not blocked, then the recording begins
  // before processing has brought the audio in.
  for (int i = 0; i < 5; ++i) step();
  // The count of five depends on the order of the store's tasks. If a step is added or removed
  // there, the recording begins at another point and this test no longer covers the copy.
  recording = true;
  settle();
  ASSERT_EQ(engine->calls().size(), 1u);  // the copy went through and the engine began
  const UUID id = *onlyJob(*store).meetingID;
  EXPECT_TRUE(fs::exists(audioFolderOf(id) / "original.m4a"));
  poll();
  EXPECT_TRUE(onlyJob(*store).state.is<JobState::waiting>());
  recording = false;
  // The cancelled call takes no result, so this one is kept for the second run, which the next
  // poll starts.
  engine->finish(testing::makeTranscript());
  poll();
  EXPECT_TRUE(meeting(id).state.is<MeetingState::pendingSummary>());
}

TEST_F(ImportProcessingTest, TheDiskTestNeedsTheFileAndHalfAGigabyteOfHeadroom) {
  FaultyFileIO io;
  ScopedFileIO scopedIO(io);
  auto store = makeStore();
  const fs::path source = file("speech.wav");
  // 996,125 samples of two bytes are 1,992,250 bytes plus the header. Divided by 1,048,576 that is
  // 1.9, which the message and the log cut down to 1 MB.
  testing::writeWav16(source, 16000, 1, std::vector<std::int16_t>(996'125, 300));  // 1.9 MB
  const std::uint64_t need = fs::file_size(source) + 524'288'000;
  struct Row {
    std::string name;
    std::optional<std::uint64_t> capacity;
    bool unreadable;
    bool passes;
  };
  // The comparison is strict: free space equal to the need is refused and one more byte is enough.
  // A volume that gives no capacity is let through, because an unknown amount is no proof of a
  // full disk.
  for (const Row& row : std::vector<Row>{{"exactly the need", need, false, false},
                                         {"one byte more", need + 1, false, true},
                                         {"an unreadable volume", std::nullopt, true, true}}) {
    SCOPED_TRACE(row.name);
    io.capacity = row.capacity;
    io.capacityUnreadable = row.unreadable;
    const UUID id = started(*store, source);
    if (row.passes) {
      EXPECT_EQ(stageOf(id), "Preparing…");
      engine->finish(testing::makeTranscript());
      settle();
      EXPECT_TRUE(meeting(id).state.is<MeetingState::pendingSummary>());
    } else {
      EXPECT_EQ(reasonOf(id), "Not enough disk space (needs 1 MB plus 500 MB headroom)");
      EXPECT_EQ(logged("job.diskFull")["neededMB"], 1);
      EXPECT_TRUE(namesIn(audioFolderOf(id)).empty());
    }
  }
}

TEST_F(ImportProcessingTest, AnHourOfVideoNeedsItsAudioEstimateWhateverTheFileSize) {
  FaultyFileIO io;
  ScopedFileIO scopedIO(io);
  FakeMediaAssets media;
  ScopedMediaAssets scopedMedia(media);
  const fs::path video = bytes("meeting.mp4", 1000);  // small on disk, an hour long
  // This asset has neither audio nor an error, so an export would end in the missing audio track.
  // The disk reason below shows that the disk test comes before the extraction.
  media.put(video, {3600.0, std::nullopt, std::nullopt});
  // 3,600 seconds at 40,000 bytes each give 144,000,000 bytes, and the file's own 1,000 bytes
  // don't matter. Divided by 1,048,576 that is 137.3, reported as 137 MB.
  io.capacity = 144'000'000 + 524'288'000;  // one byte short of passing
  auto store = makeStore();
  const UUID id = started(*store, video);
  EXPECT_EQ(meeting(id).durationMs, 3'600'000);
  EXPECT_EQ(reasonOf(id), "Not enough disk space (needs 137 MB plus 500 MB headroom)");
  EXPECT_EQ(onlyJob(*store).state, (JobState::failed{"Not enough disk space (needs 137 MB plus 500 MB headroom)"}));
  const auto diskFull = logged("job.diskFull");
  EXPECT_EQ(diskFull["level"], "error");
  EXPECT_EQ(diskFull["neededMB"], 137);
  EXPECT_EQ(media.exports(), 0);
  EXPECT_TRUE(engine->calls().empty());
}

TEST_F(ImportProcessingTest, VideosAreExtractedThroughATemporaryFileAndTheirFailuresNamed) {
  FakeMediaAssets media;
  ScopedMediaAssets scopedMedia(media);
  const fs::path audio = m4a("extracted.m4a", 1);
  struct Row {
    std::string name;
    FakeMediaAssets::Asset asset;
    std::string reason;  // empty: extracted
  };
  // An asset holds its length, the audio it yields and the error its export ends in. A session
  // that can't be created gets a fixed phrase, so "no muxer" isn't shown, while a failed export
  // passes its own text on.
  const std::vector<Row> rows = {
      {"talk.mov", {1.0, audio, std::nullopt}, ""},
      {"muted.mp4", {1.0, std::nullopt, std::nullopt}, "This video has no audio track to transcribe"},
      {"odd.m4v", {1.0, std::nullopt, MediaExportError(MediaExportError::Kind::cannotCreateSession, "no muxer")},
       "Couldn't extract audio from this video (cannot create export session)"},
      {"torn.3gp", {1.0, std::nullopt, MediaExportError(MediaExportError::Kind::failed, "cannot read the media file")},
       "Couldn't extract audio from this video (cannot read the media file)"},
  };
  auto store = makeStore();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path video = bytes(row.name, 10);
    media.put(video, row.asset);
    const UUID id = started(*store, video);
    if (row.reason.empty()) {
      EXPECT_EQ(testing::readFile(audioFolderOf(id) / "original.m4a"), testing::readFile(audio));
      // The list must match exactly, so a temporary file left beside the result would fail here.
      EXPECT_EQ(namesIn(audioFolderOf(id)), std::vector<std::string>{"original.m4a"});
      engine->finish(testing::makeTranscript());
      settle();
    } else {
      EXPECT_EQ(reasonOf(id), row.reason);
      EXPECT_EQ(importEvents().back(), "job.extractFailed");
      EXPECT_FALSE(fs::exists(audioFolderOf(id) / "original.m4a"));
    }
  }
  EXPECT_EQ(engine->calls().size(), 1u);
}

TEST_F(ImportProcessingTest, ACopyThatFailsPartWayLeavesTheSourceAndOnlyThePartialCopy) {
  FaultyFileIO io;
  ScopedFileIO scopedIO(io);
  auto store = makeStore();
  const fs::path source = file("big.wav");
  // 1,440,000 samples make 2,880,000 bytes, which takes three writes. A fault at 2 therefore
  // strikes after some bytes have landed and before the copy is whole.
  testing::writeWav16(source, 48000, 1, std::vector<std::int16_t>(48000 * 30, 300));  // written a megabyte at a time
  const std::string original = testing::readFile(source);
  io.failWriteAt = 2;
  const UUID id = started(*store, source);
  EXPECT_TRUE(reasonOf(id).starts_with("Transcription failed: ")) << reasonOf(id);
  EXPECT_EQ(importEvents().back(), "job.failed");
  EXPECT_EQ(testing::readFile(source), original);
  EXPECT_EQ(namesIn(audioFolderOf(id)), std::vector<std::string>{"original.wav.partial"});
  // Neither the folder search nor the job may offer the partial file as a copy, or a retry would
  // transcribe a recording that is cut short.
  EXPECT_FALSE(ImportStore::copiedOriginal(audioFolderOf(id).string()));
  EXPECT_FALSE(onlyJob(*store).copiedURL);

  // A retry copies again, clearing the partial file first.
  io.reset();
  EXPECT_TRUE(store->retry(id));
  settle();
  EXPECT_EQ(namesIn(audioFolderOf(id)), std::vector<std::string>{"original.wav"});
  EXPECT_EQ(testing::readFile(audioFolderOf(id) / "original.wav"), original);
  engine->finish(testing::makeTranscript());
  settle();
  EXPECT_TRUE(meeting(id).state.is<MeetingState::pendingSummary>());
}

TEST_F(ImportProcessingTest, AMissingCopyIsMadeAgainFromTheSource) {
  auto store = makeStore();
  const fs::path source = m4a("voice.m4a", 1);
  const UUID id = started(*store, source);
  engine->fail(std::make_exception_ptr(std::runtime_error("out of memory")));
  settle();
  EXPECT_EQ(reasonOf(id), "Transcription failed: out of memory");
  ASSERT_TRUE(onlyJob(*store).copiedURL);
  // The job still names its copy, but the file is gone. The retry has to look on disk and go back
  // to the source instead of relying on the stored path.
  fs::remove(*onlyJob(*store).copiedURL);
  EXPECT_TRUE(store->retry(id));
  settle();
  EXPECT_EQ(testing::readFile(audioFolderOf(id) / "original.m4a"), testing::readFile(source));
  engine->finish(testing::makeTranscript());
  settle();
}

TEST_F(ImportProcessingTest, ATranscriptThatCannotBeSavedFailsTheJobAndCallsNoHook) {
  auto store = makeStore();
  const UUID id = started(*store, m4a("voice.m4a", 1));
  // The engine succeeds and the database refuses the transcript, so the reason speaks of saving
  // and lacks the "Transcription failed" prefix.
  refuse("INSERT", "generations");
  engine->finish(testing::makeTranscript());
  settle();
  EXPECT_EQ(reasonOf(id), "Transcript couldn't be saved — free up disk space, then use Re-transcribe");
  EXPECT_TRUE(onlyJob(*store).state.is<JobState::failed>());
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(importEvents().back(), "transcript.persistFailed");
}

TEST_F(ImportProcessingTest, AFailedListeningFileIsOnlyLoggedAndTheImportCompletesWithoutHooks) {
  FakeAACFileWriter writer;
  writer.failCreateAt = 1;
  ScopedAACFileWriter scopedWriter(writer);
  auto store = makeStore();
  // The store has to test the hook before calling it, since an empty std::function throws when
  // called.
  store->onTranscriptReady = nullptr;
  const UUID id = started(*store, m4a("voice.m4a", 1));
  engine->finish(testing::makeTranscript());
  settle();
  EXPECT_TRUE(meeting(id).state.is<MeetingState::pendingSummary>());
  // Without this flag the loop would pass even if no line about the failed mixdown had been
  // logged.
  bool mixdownFailed = false;
  for (auto& line : logLines()) {
    if (line["event"] == "mixdown.failed") {
      mixdownFailed = true;
      EXPECT_EQ(line["category"], "playback");
      EXPECT_EQ(line["meeting"], id.uuidString().substr(0, 8));
    }
  }
  EXPECT_TRUE(mixdownFailed);
  EXPECT_FALSE(fs::exists(audioFolderOf(id).parent_path() / "playback.m4a"));
}

TEST_F(ImportProcessingTest, AJobWhoseMeetingWasDeletedLeavesTheQueueQuietly) {
  auto store = makeStore();
  // The recording keeps the pump from picking the job, so its meeting can be deleted while it
  // waits. Preparation goes on meanwhile, which is why the meeting ID is known.
  recording = true;
  store->enqueue({m4a("voice.m4a", 1)});
  settle();
  const UUID id = *onlyJob(*store).meetingID;
  meetings->deleteMeeting(id);
  recording = false;
  poll();
  EXPECT_TRUE(store->jobs.value().empty());
  EXPECT_TRUE(engine->calls().empty());
  // There is no job.start and no failure event: the missing meeting is noticed before the job
  // counts as started.
  EXPECT_EQ(importEvents(), std::vector<std::string>{"enqueue"});
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(settled, 1);
}

}  // namespace
}  // namespace vorn
