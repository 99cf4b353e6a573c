// Unloading the speech models when the recording store and the import queue are idle.

#include "RecordingFixture.hpp"
#include "Stores/ModelUnloadTrigger.hpp"

namespace vorn::testing {
namespace {

// Builds an import queue beside the recording store and installs the trigger on both. The
// trigger's action only adds to unloads, so a test reads that count to see how often unloading was
// let through.
class UnloadTest : public RecordingTest {
 public:
  UnloadTest() {
    imports = ImportStore::make(meetings, engine, sessionsRoot(), [] { return false; },
                                [] { return std::vector<Voiceprint>{}; }, std::chrono::seconds(2));
    ModelUnloadTrigger::install(store, imports, meetings, [this] { ++unloads; });
  }
  void settledHook() { store->onTranscriptionSettled(); }

  std::shared_ptr<ImportStore> imports;
  int unloads = 0;
};

TEST(ModelUnloadPolicyTest, UnloadsOnlyWhenNothingIsBusy) {
  // The low three bits of mask stand for the three arguments, so all eight combinations run. Mask
  // 5, for example, passes true, false, true and expects no unload.
  for (int mask = 0; mask < 8; ++mask) {
    EXPECT_EQ(ModelUnloadPolicy::shouldUnload(mask & 1, mask & 2, mask & 4), mask == 0) << mask;
  }
}

TEST_F(UnloadTest, TheIdleTestRunsWhenTheHookFiresAndAgainJustBeforeTheAction) {
  struct Row {
    const char* name;
    std::function<void(UnloadTest&)> before;   // the state when the hook fires
    std::function<void(UnloadTest&)> between;  // what happens before the deferred test
    int unloads;
  };
  const std::vector<Row> rows = {
      {"idle", nullptr, nullptr, 1},
      {"recording", [](UnloadTest& t) { t.store->loadDemoRecording(false, 0, {}, std::nullopt, std::nullopt, false, {}); },
       nullptr, 0},
      {"a meeting processing",
       [](UnloadTest& t) {
         Meeting m = makeMeeting("Queued", 1000);
         m.state = MeetingState::processing{0, "Waiting in queue"};
         t.meetings->add(m);
       },
       nullptr, 0},
      {"an import waiting",
       [](UnloadTest& t) { t.imports->jobs.set({ImportStore::Job{.id = UUID::random(), .state = {}}}); }, nullptr, 0},
      {"a recording begins in between", nullptr,
       [](UnloadTest& t) { t.store->loadDemoRecording(true, 0, {}, std::nullopt, std::nullopt, false, {}); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unloads = 0;
    // The rows share one fixture, so the phase, meetings and import jobs of the previous row are
    // cleared before the next state is set up.
    store->phase.set(RecordingPhase::idle{});
    for (const auto& m : meetings->meetings.value()) meetings->deleteMeeting(m.id);
    imports->jobs.set({});
    if (row.before) row.before(*this);
    settledHook();
    // The count must still be 0 here. The row in which a recording begins in between needs this
    // gap, because its change comes after the hook and before settle() runs the deferred test.
    EXPECT_EQ(unloads, 0) << "the action waits for its own job";
    if (row.between) row.between(*this);
    settle();
    EXPECT_EQ(unloads, row.unloads);
  }
  // The import queue's hook is the same one.
  unloads = 0;
  // The last row leaves a demo recording loaded. Without this reset the store would still be busy
  // and the import hook would add nothing.
  store->phase.set(RecordingPhase::idle{});
  imports->onTranscriptionSettled();
  settle();
  EXPECT_EQ(unloads, 1);
}

TEST_F(UnloadTest, RealSettlesOfTheRecordingStore) {
  record(3);
  store->stop(meetings);
  settle();
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(unloads, 1) << "a transcription ended with nothing else to do";

  record(1);
  store->stop(meetings);
  settle();
  // No engine->finish() is needed for this one-second take: stopping it settles without a
  // transcription.
  EXPECT_EQ(unloads, 2) << "a discarded take";

  const UUID first = record(3);
  store->stop(meetings);
  settle();
  record(3);  // the first transcription gives way and settles cancelled
  settle();
  // The first meeting goes back to waiting, so its cancelled settle finds a meeting still
  // processing and the count stays at 2.
  EXPECT_EQ(stageOf(first), "Waiting for current recording to finish");
  EXPECT_EQ(unloads, 2);
  store->stop(meetings);
  settle();
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(unloads, 2) << "the queued meeting is still processing";
  // Two meetings are outstanding, so two finishes are needed. Only the second leaves nothing
  // processing and raises the count to 3.
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(unloads, 3);
}

TEST_F(UnloadTest, InstallingAgainReplacesTheFirstActionAndGoneStoresCountAsBusy) {
  int second = 0;
  ModelUnloadTrigger::install(store, imports, meetings, [&] { ++second; });
  settledHook();
  settle();
  EXPECT_EQ(unloads, 0);
  EXPECT_EQ(second, 1);

  // The hook is copied out first and called after the test gives up its import store. The count
  // staying at 1 shows that a store that is gone blocks the action.
  auto hook = store->onTranscriptionSettled;
  imports.reset();
  hook();
  settle();
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace vorn::testing
