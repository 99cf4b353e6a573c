/*
 * Fills a folder with a sample library: a new database of three meetings, consent switched on, and
 * a voiceprint file with one person. The small helpers only build values in memory or write that
 * file, and writeDemoLibrary passes the values to the database. Each meeting is inserted first,
 * then its transcript is saved under its id, and for two of them a summary follows under the
 * generation the database reports as active. Dates are counted back from the moment of the run, so
 * the sample never looks old.
 */
#include "DemoLibrary.hpp"

#include <fstream>

#include "Database/AppDatabase.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Models/Board/SummaryBoard.hpp"
#include "Models/VoiceprintStoreFile.hpp"

namespace vorn::demo {

namespace {

namespace fs = std::filesystem;

// Written to the voiceprint file and also given to the second speaker below, so both refer to the
// same voice. It must stay a well-formed UUID, because the parsed value is dereferenced unchecked.
const char* const kMaya = "6B1F3C2A-4D5E-4F60-8A7B-9C0D1E2F3A4B";

struct Line {
  int speaker;  // index into the meeting's speakers
  const char* text;
};

// Lays the lines end to end on a timeline from 0, at 400 ms a word with 600 ms between lines. In
// the pricing review, the nine words of the first line run from 0 to 3600, so the second starts at
// 4200.
Transcript transcript(const std::vector<Speaker>& speakers, const std::vector<Line>& lines) {
  Transcript t{speakers, {}};
  std::int64_t at = 0;
  for (const Line& line : lines) {
    Utterance u;
    u.id = UUID::random();
    // The index is not range-checked, so each line's speaker must be below speakers.size().
    u.speakerID = speakers[static_cast<std::size_t>(line.speaker)].id;
    u.startMs = at;
    u.rawText = line.text;
    u.asrConfidence = 0.93;
    // One timed word per blank-separated piece, so that search hits point at the word.
    std::int64_t wordAt = at;
    std::string text = line.text, piece;
    // The added blank ends the last word, which would otherwise never be pushed.
    for (char c : text + " ") {
      if (c != ' ') {
        piece += c;
      } else if (!piece.empty()) {
        u.words.push_back(Word{UUID::random(), piece, wordAt, wordAt + 350, 0.93});
        wordAt += 400;
        piece.clear();
      }
    }
    // A line lasts at least 1.5 s. Text without blanks counts as one word, so such a line starting
    // at 8800 ends at 10300, not 9200.
    u.endMs = std::max(wordAt, at + 1500);
    at = u.endMs + 600;
    t.utterances.push_back(u);
  }
  return t;
}

SummaryBullet bullet(const char* text, std::int64_t ms) { return SummaryBullet{UUID::random(), text, {}, EvidenceRef{ms, ms + 4000}}; }

// The evidence is a 3-s span from `ms`: 10500 gives 10500 to 13500, which overlaps the pricing
// line spoken from 10900 to 14500.
ActionItem item(const char* text, std::optional<std::string> assignee, std::optional<std::string> due, std::int64_t ms) {
  return ActionItem{UUID::random(), text, std::move(assignee), std::move(due), std::nullopt, false, EvidenceRef{ms, ms + 3000}};
}

// Starts out as done, with both dates equal; a caller that wants otherwise changes the fields
// before inserting the meeting.
Meeting meeting(const char* title, MeetingSource source, Date createdAt, std::int64_t durationMs) {
  Meeting m;
  m.id = UUID::random();
  m.title = title;
  m.source = source;
  m.state = MeetingState::done{};
  m.createdAt = m.startedAt = createdAt;
  m.durationMs = durationMs;
  return m;
}

// Replaces any earlier store.json. The creation time, 40 days back, is cast to a whole number
// because a stream would print so large a double rounded to six digits.
void writeVoiceprints(const fs::path& folder) {
  fs::create_directories(folder / "voiceprints");
  std::ofstream file(folder / "voiceprints" / "store.json", std::ios::trunc);
  // The voiceprint library's file as it writes it: the embedding space, then the people.
  file << R"({"space":")" << VoiceprintStoreFile::currentSpace << R"(","voiceprints":[{"id":")" << kMaya
       << R"(","name":"Maya Chen","colorIndex":2,"source":"meeting","embedding":[0.12,-0.4,0.33,0.08],)"
       << R"("sampleCount":3,"sampleClips":[],"createdAt":)" << static_cast<long long>(Date::now().timeIntervalSinceReferenceDate - 40 * 86400.0)
       << "}]}";
}

}  // namespace

std::string writeDemoLibrary(const fs::path& folder) {
  fs::create_directories(folder);
  // The -wal and -shm files are SQLite's companions to the database and must go with it, before it
  // is opened, or old log content could meet the new file. Removing a file that is absent is not
  // an error.
  for (const char* name : {"vorn.sqlite", "vorn.sqlite-wal", "vorn.sqlite-shm"}) fs::remove(folder / name);
  AppDatabase db = AppDatabase::onDisk(folder);
  MCPConsent::enable(folder);
  writeVoiceprints(folder);
  const double day = 86400.0, now = Date::now().timeIntervalSinceReferenceDate;

  // Five days ago: the pricing review, with a summary and two open items.
  Meeting pricing = meeting("Pricing review", MeetingSource::zoom, Date{now - 5 * day}, 1'860'000);
  db.insertMeeting(pricing);
  // Built once and reused, so a speaker keeps one id across meetings: `me` is in all three, `maya`
  // in two.
  Speaker me{UUID::random(), "\xE6\x88\x91", true, 0, 0, std::nullopt, std::nullopt};
  Speaker maya{UUID::random(), "Maya Chen", false, 1, 1, *UUID::parse(kMaya), std::nullopt};
  Speaker guest{UUID::random(), "\xE5\x8F\x91\xE8\xA8\x80\xE4\xBA\xBA 1", false, 2, 2, std::nullopt, std::nullopt};
  db.saveTranscript(transcript({me, maya, guest},
                               {{0, "Let's start with the pricing tiers for the launch."},
                                {1, "The team plan should stay at twelve dollars a seat."},
                                {2, "\xE4\xBC\x81\xE4\xB8\x9A\xE7\x89\x88\xE7\x9A\x84\xE5\xAE\x9A\xE4\xBB\xB7\xE6\x88\x91\xE4\xBB\xAC\xE4\xB8\x8B\xE5\x91\xA8\xE5\x86\x8D\xE5\xAE\x9A\xE3\x80\x82"},
                                {1, "I will send the pricing page draft by Friday."},
                                {0, "Good, then we ship the new tiers in August."}}),
                    pricing.id);
  SummaryDoc doc;
  doc.headline = "Team plan stays at $12; enterprise pricing next week";
  doc.overview = "The team agreed on the launch tiers and left enterprise pricing for next week.";
  // These times are set by hand against the transcript above, so rewording a line there shifts
  // what they point at.
  doc.takeaways = {bullet("The team plan stays at twelve dollars a seat.", 3000)};
  doc.decisions = {bullet("Ship the new tiers in August.", 14000)};
  doc.openQuestions = {bullet("What does the enterprise tier cost?", 7000)};
  db.saveDoc(doc,
             {item("Send the pricing page draft", std::string("Maya Chen"), std::string("Friday"), 10500),
              item("\xE7\xA1\xAE\xE5\xAE\x9A\xE4\xBC\x81\xE4\xB8\x9A\xE7\x89\x88\xE5\xAE\x9A\xE4\xBB\xB7", std::nullopt,
                   std::string("\xE4\xB8\x8B\xE5\x91\xA8"), 7000)},
             pricing.id, db.activeGenerationID(pricing.id));
  // The active generation is asked for again, after the summary has been saved, rather than
  // remembered from before.
  db.saveBoard(SummaryBoard::decodeJSON(R"({"blocks":[{"type":"hero","id":"00000000-0000-4000-8000-0000000000d1",)"
                                        R"("headline":"Launch tiers agreed","overview":"Team plan $12 a seat","emphasis":[]}]})"),
               pricing.id, db.activeGenerationID(pricing.id));

  // Two days ago: a hiring sync, summarised, its one item already done.
  Meeting hiring = meeting("Hiring sync", MeetingSource::meet, Date{now - 2 * day}, 900'000);
  db.insertMeeting(hiring);
  db.saveTranscript(transcript({me, maya}, {{1, "We have two designers in the final round."},
                                            {0, "Let's decide by Thursday and keep the pricing work going."}}),
                    hiring.id);
  SummaryDoc hiringDoc;
  hiringDoc.headline = "Two designers in the final round";
  hiringDoc.overview = "The hiring decision is due on Thursday.";
  db.saveDoc(hiringDoc, {item("Book the final interviews", std::string("\xE6\x88\x91"), std::nullopt, 0)}, hiring.id,
             db.activeGenerationID(hiring.id));
  // item() makes its id inside the call above and nobody keeps it, so the items are read back to
  // learn their ids.
  for (const ActionItem& done : db.loadActionItems(hiring.id)) db.setActionItemDone(done.id, true);

  // Yesterday: an imported voice memo, transcribed, still waiting for its summary.
  Meeting memo = meeting("Voice memo: launch checklist", MeetingSource::imported, Date{now - 1 * day}, 95'000);
  // Recorded eight days before it was imported, so the two dates differ here.
  memo.startedAt = Date{now - 9 * day};
  memo.state = MeetingState::pendingSummary{};
  db.insertMeeting(memo);
  db.saveTranscript(transcript({me}, {{0, "Checklist for launch: pricing page, changelog, support macros."},
                                      {0, "And remember to brief the sales team."}}),
                    memo.id);
  return pricing.id.uuidString();
}

}  // namespace vorn::demo
