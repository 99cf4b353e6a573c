/*
 * Compares mcpSearch with the library's own search over a generated library, using the library's
 * answer as the expected one. The data is built to be awkward: few words, equal start times and
 * many lines that match, so that ties are common. For each query the test checks meetings first,
 * then hit totals, then the shown hits one by one, since each step indexes by what the one before
 * it confirmed.
 */
#include <gtest/gtest.h>

#include <random>

#include "Queries/LibrarySearch.hpp"

namespace vorn {
namespace {

// The server's search must give exactly what the library's own search gives, for the
// hits it shows: same meetings in the same order, same hits in the same order (ties in
// rank included), same times.
TEST(LibrarySearch, ShowsTheHitsTheLibrarySearchGives) {
  AppDatabase db = AppDatabase::inMemory();
  const std::vector<std::string> vocabulary{"budget", "plan", "review", "team", "launch", "\xE9\xA2\x84\xE7\xAE\x97",
                                            "roadmap", "hiring", "pricing", "budgets"};
  // The fixed seed repeats the choice of words from run to run. The ids are random, so the order
  // among ties varies.
  std::mt19937_64 rng(7);
  for (int m = 0; m < 30; ++m) {
    Meeting meeting;
    meeting.id = UUID::random();
    meeting.title = vocabulary[rng() % vocabulary.size()] + " sync";
    // Thirty meetings share seven start times; meetings 0, 7, 14, 21 and 28, for example, begin
    // together.
    meeting.createdAt = meeting.startedAt = Date{800'000'000.0 + (m % 7) * 3600.0};  // equal times: ties by id
    db.insertMeeting(meeting);
    Speaker speaker{UUID::random(), "S", false, 0, 0, std::nullopt, std::nullopt};
    Transcript transcript{{speaker}, {}};
    for (int u = 0; u < 20; ++u) {
      Utterance line;
      line.id = UUID::random();
      line.speakerID = speaker.id;
      line.startMs = u * 5000;
      line.endMs = line.startMs + 4000;
      // A line has 2 to 7 words. The seventh runs from 3000 to 3400 ms after the start, inside the
      // line's 4000 ms.
      int count = 2 + static_cast<int>(rng() % 6);
      for (int w = 0; w < count; ++w) {
        // Every third line draws from the first three words alone, which makes matches for them
        // plentiful and gives meetings more hits than are shown.
        std::string word = vocabulary[rng() % (u % 3 == 0 ? 3 : vocabulary.size())];
        line.words.push_back(Word{UUID::random(), word, line.startMs + w * 500, line.startMs + w * 500 + 400, 0.9});
        line.rawText += (w ? " " : "") + word;
      }
      transcript.utterances.push_back(line);
    }
    db.saveTranscript(transcript, meeting.id);
    if (m % 3 == 0) {
      SummaryDoc doc;
      doc.headline = "budget " + vocabulary[rng() % vocabulary.size()];
      doc.overview = "the plan for the team";
      db.saveDoc(doc, {}, meeting.id, std::nullopt);
    }
  }

  const std::set<SearchHit::Kind> all{SearchHit::Kind::transcript, SearchHit::Kind::summary, SearchHit::Kind::title};
  for (const char* query : {"budget", "plan", "team plan", "bud", "\xE9\xA2\x84", "review budget", "nothing"}) {
    std::vector<MeetingSearchResult> expected = db.search(query);
    // The callback picks which meetings to show. Returning each index in order keeps them all, so
    // the two results can be matched position by position.
    MCPSearchResults got = mcpSearch(db, query, all, 5, [](const std::vector<MCPSearchMeeting>& meetings) {
      std::vector<std::size_t> every(meetings.size());
      for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
      return every;
    });
    ASSERT_EQ(got.meetings.size(), expected.size()) << query;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got.meetings[i].id, expected[i].meetingID.uuidString()) << query << " #" << i;
      EXPECT_EQ(got.shownMeetings[i].id, expected[i].meetingID) << query << " #" << i;
      // The counts cover all hits, not just those shown: with 12 hits they must add up to 12,
      // though only 5 are listed.
      std::int64_t total = 0;
      for (std::int64_t n : got.meetings[i].hitCounts) total += n;
      EXPECT_EQ(total, static_cast<std::int64_t>(expected[i].hits.size())) << query << " #" << i;
      std::size_t shown = std::min<std::size_t>(5, expected[i].hits.size());
      ASSERT_EQ(got.shownHits[i].size(), shown) << query << " #" << i;
      for (std::size_t k = 0; k < shown; ++k) {
        const SearchHit &a = got.shownHits[i][k], &b = expected[i].hits[k];
        EXPECT_TRUE(a.kind == b.kind && a.timeMs == b.timeMs && a.text == b.text)
            << query << " #" << i << " hit " << k << ": " << a.text << " / " << b.text;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
