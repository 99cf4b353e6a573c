// Races between the main thread and the store's background work, meant to run under
// ThreadSanitizer as well: wizard runs started, cancelled and restarted while earlier runs
// are still working, and enrolments whose steps meet deletions and renames.

#include <gtest/gtest.h>

#include <set>

#include "stores/VoiceprintStoreFixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::basis;
using testing::makeVoiceprint;

using VoiceprintRaces = testing::VoiceprintStoreTest;

// Run counters decide how each start meets the one before. Separation answers two speakers unless
// three are asked for, and only the final start asks for three, so a result left over from an
// earlier run would show up as two cards.
TEST_F(VoiceprintRaces, OnlyTheLastOfManyWizardRunsPublishes) {
  engine->answerSeparation([](const fs::path&, std::optional<int> speakers, const SpeakerSeparationEngine::Progress& report) {
    report(0.3);
    report(0.9);
    SpeakerSeparation separation{{SpeakerSegment{0, 1500, 0}, SpeakerSegment{2000, 3000, 1}}, {basis(0), basis(1)}};
    if (speakers == 3) separation.embeddings.push_back(basis(2));
    return separation;
  });
  auto store = makeStore();
  const fs::path audio = recording("meeting.wav", 4000);
  // Over six rounds the two conditions give each mix: i = 0 drains and cancels, 3 only drains, 2
  // and 4 only cancel, 1 and 5 do neither. Round 29 does neither, so the final start replaces a
  // run that was not cancelled.
  for (int i = 0; i < 30; ++i) {
    store->startWizard(audio, std::nullopt);
    if (i % 3 == 0) SerialExecutor::main().drain();
    if (i % 2 == 0) store->cancelWizard();
  }
  store->startWizard(audio, 3);
  settle();

  const auto* annotating = std::get_if<WizardPhases::annotating>(&store->wizard.value());
  ASSERT_TRUE(annotating);
  EXPECT_EQ(annotating->session.numSpeakers, 3);
  ASSERT_EQ(annotating->session.cards.size(), 3u);
  // Clip lengths follow the scripted segments: 0 to 1500 gives 1500 ms, 2000 to 3000 gives 1000
  // ms. The third speaker has an embedding but no segment, so no clip is checked for it.
  EXPECT_EQ(VoiceprintStore::durationMs(annotating->session.cards[0].clipURLs.at(0)), 1500);
  EXPECT_EQ(VoiceprintStore::durationMs(annotating->session.cards[1].clipURLs.at(0)), 1000);
}

TEST_F(VoiceprintRaces, EnrolmentsMeetDeletionsAndRenames) {
  auto store = makeStore();
  const Voiceprint gone = makeVoiceprint("Gone", basis(0)), kept = makeVoiceprint("Kept", basis(1));
  store->loadDemo({gone, kept});
  const fs::path audio = recording("voice.wav", 3000);
  const fs::path meeting = recording("meeting.wav", 8000);

  std::vector<Task<Voiceprint>> enrolments;
  std::vector<Task<void>> updates;
  for (int i = 0; i < 4; ++i) {
    enrolments.push_back(store->register_("Reader " + std::to_string(i), Voiceprint::Source::reading, audio));
    // 6000 ms clears the five-second minimum for enrolment, and the 3000 ms below clears the two
    // seconds calibration needs, so neither is turned away for length.
    enrolments.push_back(store->registerFromMeeting("Speaker " + std::to_string(i), meeting, {{0, 6000}}));
    updates.push_back(store->appendSample(i % 2 ? kept.id : gone.id, audio));
    updates.push_back(store->calibrate(i % 2 ? kept.id : gone.id, meeting, {{0, 3000}}));
  }
  // Each drain lets some finished background work land before the rename, so edits fall between
  // the steps of the tasks.
  for (int round = 0; round < 20; ++round) {
    SerialExecutor::main().drain();
    store->rename(kept.id, "Kept " + std::to_string(round));
    if (round == 3) store->delete_(gone.id);
  }
  for (const auto& task : enrolments) finish(task);
  for (const auto& task : updates) finish(task);

  const auto& people = store->voiceprints.value();
  // Eight enrolments plus Kept; Gone must not come back through a late update.
  EXPECT_EQ(people.size(), 9u);
  std::set<std::string> referenced;
  std::set<UUID> ids;
  for (const Voiceprint& v : people) {
    EXPECT_NE(v.id, gone.id);
    ids.insert(v.id);
    referenced.insert(v.sampleClips.begin(), v.sampleClips.end());
  }
  EXPECT_EQ(ids.size(), people.size());
  // Kept moves to the front once Gone is deleted, and its last rename must survive the updates
  // that landed around it.
  EXPECT_EQ(store->voiceprints.value()[0].name, "Kept 19");
  // Every clip belongs to someone in the library, and everyone's clips are there.
  const auto files = filesIn(root / "samples");
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), referenced);
  EXPECT_TRUE(filesIn(root / "scratch").empty());
  EXPECT_EQ(storeJSON()["voiceprints"].size(), 9u);
}

}  // namespace
}  // namespace vorn
