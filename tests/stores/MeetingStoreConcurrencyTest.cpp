// Background reads of the meeting store run on worker threads beside the main thread's
// writes; they use only the database handle. Run under ThreadSanitizer to see races.

#include "StoreFixture.hpp"

namespace vorn {
namespace {

using testing::makeMeeting;
using testing::makeTranscript;

// Background loads and searches are started between writes on the main thread, and their results
// are collected only after the writes have ended. Whichever write a read falls beside, it must see
// a whole transcript and all matching meetings. The second test drops the store while its tasks
// may still be running, which they must survive without keeping it alive.
class MeetingStoreConcurrencyTest : public testing::StoreTest {};

TEST_F(MeetingStoreConcurrencyTest, BackgroundLoadsAndSearchesRunBesideMainThreadWrites) {
  auto store = launch();
  std::vector<Meeting> meetings;
  for (int i = 0; i < 3; ++i) {
    meetings.push_back(makeMeeting("budget meeting", 1'741'860'000'000 + i));
    store->add(meetings.back());
    ASSERT_TRUE(store->setTranscript(makeTranscript(), meetings.back().id));
  }

  // The tasks are kept and not awaited in the loop, so reads and writes can overlap.
  std::vector<Task<std::optional<Transcript>>> loads;
  std::vector<Task<std::vector<MeetingSearchResult>>> searches;
  for (int round = 0; round < 12; ++round) {
    // Twelve rounds over three meetings give each meeting four rounds of reads and writes.
    const Meeting& m = meetings[round % 3];
    loads.push_back(store->loadTranscriptInBackground(m.id));
    searches.push_back(store->searchInBackground("budget"));
    // The main thread keeps writing and mirroring meanwhile.
    const auto cached = store->transcript(m.id);
    store->editUtterance(m.id, cached->utterances[round % 3].id, "edited budget line " + std::to_string(round));
    store->renameSpeaker(m.id, cached->speakers[0].id, "Speaker " + std::to_string(round));
    store->updateState(m.id, MeetingState::processing{round / 12.0, "Transcribing"});
    store->rename(m.id, "budget meeting " + std::to_string(round));
    // Rounds 0, 4 and 8 fall on meetings 0, 1 and 2, so each transcript is replaced once as a
    // whole.
    if (round % 4 == 0) {
      ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
    }
  }

  for (auto& load : loads) {
    auto transcript = load.value();
    ASSERT_TRUE(transcript);
    // The edits change text and names but never the number of lines, so a different count would
    // mean a half-written transcript.
    EXPECT_EQ(transcript->utterances.size(), 3u);
  }
  for (auto& search : searches) EXPECT_EQ(search.value().size(), 3u);
}

TEST_F(MeetingStoreConcurrencyTest, ABackgroundLoadOutlivesTheStore) {
  auto store = launch();
  const Meeting m = makeMeeting("m", 1'741'860'000'000);
  store->add(m);
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  // A weak pointer shows that neither task holds the store.
  std::weak_ptr<MeetingStore> weak = store;

  auto load = store->loadTranscriptInBackground(m.id);
  auto search = store->searchInBackground("budget");
  store.reset();

  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(load.value());
  EXPECT_EQ(search.value().size(), 1u);
}

}  // namespace
}  // namespace vorn
