/*
 * Fills an in-memory library with four fixed meetings and compares tool output on it with expected
 * text, once per time zone. expectTable drives this: for each zone it builds a ToolFixture, whose
 * constructor switches ICU's default zone and writes the library, then makes the tool from the
 * fixture's provider and compares call() with expand() row by row. Meeting times are set in UTC,
 * so one library yields different local times in each zone. The default zone is process-wide
 * state, so fixtures that overlap must be destroyed in reverse order of creation.
 */
#include "ToolFixture.hpp"

#include <unicode/timezone.h>

#include <map>

#include "Models/Board/SummaryBoard.hpp"
#include "Render/Format.hpp"
#include "Render/TextForms.hpp"

namespace vorn::test {

namespace {

// The result is dereferenced unchecked, so the arguments must form a date the calendar accepts.
Date utc(int year, int month, int day, int hour, int minute = 0) {
  return *Calendar::inZone("UTC")->date(year, month, day, hour, minute);
}

UUID id(const char* text) { return *UUID::parse(text); }

// Sets the start equal to the creation time; a meeting recorded earlier than it was added must
// overwrite startedAt before it is inserted.
Meeting meeting(const char* meetingID, const char* title, MeetingSource source, MeetingState state, Date createdAt,
                std::int64_t durationMs) {
  Meeting m;
  m.id = id(meetingID);
  m.title = title;
  m.source = source;
  m.state = std::move(state);
  m.createdAt = m.startedAt = createdAt;
  m.durationMs = durationMs;
  return m;
}

// The id is random, so later code has to reach an utterance through its position or a kept copy,
// not a constant.
Utterance line(const Speaker& speaker, std::int64_t startMs, std::int64_t endMs, const char* text) {
  Utterance u;
  u.id = UUID::random();
  u.speakerID = speaker.id;
  u.startMs = startMs;
  u.endMs = endMs;
  u.rawText = text;
  u.asrConfidence = 0.9;
  return u;
}

ActionItem item(const char* itemID, const char* text, std::optional<std::string> assignee, std::optional<std::string> due,
                std::optional<EvidenceRef> evidence) {
  return ActionItem{id(itemID), text, std::move(assignee), std::move(due), std::nullopt, false, evidence};
}

SummaryBullet bullet(const char* text, std::int64_t startMs) {
  return SummaryBullet{UUID::random(), text, {}, EvidenceRef{startMs, startMs + 3000}};
}

void writeWeeklySync(const AppDatabase& db) {
  UUID m1 = id(kM1);
  // 2,525,000 ms is 2,525 s, or 42 minutes and 5 seconds. 01:30 UTC is 09:30 in Shanghai and 03:30
  // in Berlin, which is on summer time in July.
  db.insertMeeting(meeting(kM1, "Weekly sync", MeetingSource::zoom, MeetingState::done{}, utc(2026, 7, 2, 1, 30),
                           2'525'000));
  Speaker me{UUID::random(), "\xE6\x88\x91", true, 0, 0, std::nullopt, std::nullopt};
  Speaker anna{UUID::random(), "Anna", false, 1, 1, id(kAnna), std::nullopt};
  Speaker other{UUID::random(), "\xE5\x8F\x91\xE8\xA8\x80\xE4\xBA\xBA 1", false, 2, 2, std::nullopt, std::nullopt};
  Transcript transcript{{me, anna, other}, {}};
  Utterance opening = line(me, 0, 4000, "Let's start with pricing.");
  opening.words = {{UUID::random(), "Let's", 0, 500, 0.9}, {UUID::random(), "start", 500, 900, 0.9},
                   {UUID::random(), "with", 900, 1500, 0.9}, {UUID::random(), "pricing.", 1500, 4000, 0.9}};
  transcript.utterances.push_back(opening);
  transcript.utterances.push_back(line(anna, 4000, 9000, "The pricing\r\nplan\tis ready. "));
  transcript.utterances.push_back(line(other, 9000, 12000, "Sounds good."));
  Utterance echo = line(anna, 12000, 15000, "start with pricing");
  // Points at the id of the opening line held in the local copy, so `opening` must keep the id it
  // was pushed with.
  echo.echoOf = opening.id;
  transcript.utterances.push_back(echo);
  transcript.utterances.push_back(line(me, 15000, 20000, "I will send the deck."));
  Utterance gone = line(other, 20000, 21000, "Um.");
  gone.deletedAt = utc(2026, 7, 2, 2);
  transcript.utterances.push_back(gone);
  db.saveTranscript(transcript, m1);
  // The user's correction replaces the recognised text wherever the line is shown.
  Transcript saved = *db.loadTranscript(m1);
  // Index 4 counts the echo at index 3, so inserting a line earlier in the transcript would move
  // the correction to another utterance.
  db.editUtterance(m1, saved.utterances[4].id, "I will send the deck today.");

  SummaryDoc doc;
  doc.headline = "Pricing plan approved";
  doc.overview = "The team reviewed the new pricing plan.";
  doc.takeaways = {bullet("The plan is ready.", 4000)};
  doc.decisions = {bullet("Ship the plan in August.", 9000)};
  ActionItem deck = item(kDeck, "Send the deck\nto everyone", std::string("Anna"), std::string("\xE5\x91\xA8\xE6\x9C\xAB"),
                         EvidenceRef{15000, 20000});
  ActionItem invite = item(kRoom, "Book the room", std::nullopt, std::nullopt, std::nullopt);
  ActionItem notes = item(kNotes, "Share the notes", std::string("Bob"), std::nullopt, EvidenceRef{65000, 66000});
  db.saveDoc(doc, {deck, invite, notes}, m1, db.activeGenerationID(m1));
  // Items are created open, so the done one is set in a second step, found by its text and
  // addressed by the id the database returned.
  for (const ActionItem& stored : db.loadActionItems(m1)) {
    if (stored.text == "Share the notes") db.setActionItemDone(stored.id, true);
  }
  // The \n sits in a raw string, so it reaches the decoder as a JSON escape and the headline ends
  // up with a real line break.
  db.saveBoard(SummaryBoard::decodeJSON(R"({"blocks":[{"type":"hero","id":"00000000-0000-4000-8000-000000000001",)"
                                        R"("headline":"Pricing\nplan","overview":"Approved","emphasis":[]}]})"),
               m1, db.activeGenerationID(m1));
}

void writePricingReview(const AppDatabase& db) {
  Meeting m = meeting(kM2, "Pricing review", MeetingSource::imported, MeetingState::pendingSummary{},
                      utc(2026, 7, 3, 2), 65'000);
  // Replaces the start that meeting() copied from the creation time, so the recording date and the
  // added date differ by almost two weeks.
  m.startedAt = utc(2026, 6, 20, 7);
  db.insertMeeting(m);
  Speaker speaker{UUID::random(), "Speaker 1", false, 0, 0, std::nullopt, std::nullopt};
  Transcript transcript{{speaker}, {}};
  // Lines start every 9 s and last 8 s: the last, at i = 6, runs from 54 s to 62 s and stays
  // inside the 65 s meeting.
  for (int i = 0; i < 7; ++i) {
    transcript.utterances.push_back(
        line(speaker, i * 9000, i * 9000 + 8000, i == 6 ? "pricing wrap-up" : "more on pricing and discounts"));
  }
  db.saveTranscript(transcript, m.id);
}

}  // namespace

void writeLibrary(const AppDatabase& db) {
  writeWeeklySync(db);
  writePricingReview(db);
  db.insertMeeting(meeting(kM3, "Design crit\r\nB\tC ", MeetingSource::manual,
                           MeetingState::processing{0.5, "Transcribing"}, utc(2026, 7, 1, 0), 600'000));
  db.insertMeeting(meeting(kM4, "Offsite", MeetingSource::teams, MeetingState::failed{"disk\nfull "},
                           utc(2026, 6, 15, 4), 3'600'000));
  db.saveDoc(SummaryDoc{}, {item(kOffsite, "Plan the offsite", std::string("A_B team"), std::nullopt, std::nullopt)}, id(kM4),
             std::nullopt);
}

std::vector<Voiceprint> people() {
  Voiceprint anna;
  anna.id = id(kAnna);
  anna.name = "Anna";
  // 20:00 UTC on 10 January is 04:00 on the 11th in Shanghai but 21:00 on the 10th in Berlin, so
  // {AnnaSince} differs by a day between the zones.
  anna.createdAt = utc(2026, 1, 10, 20);
  Voiceprint bob;
  bob.id = id(kBob);
  bob.name = "Bob";
  bob.createdAt = utc(2026, 3, 1, 12);
  return {anna, bob};
}

// The previous default zone is copied in the initializer list, before the body replaces it. The
// provider captures `this`, so a tool made from it must not be run after the fixture is gone;
// copying is deleted for the same reason.
ToolFixture::ToolFixture(const std::string& zone, std::vector<Voiceprint> voiceprints)
    : zone(zone),
      context{AppDatabase::inMemory(), std::move(voiceprints), *Calendar::inZone(zone)},
      previousZone_(icu::TimeZone::createDefault()) {
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
  writeLibrary(context.db);
  provider = [this]() -> const ToolContext& { return context; };
}

// adoptDefault takes ownership of the zone it is given, so the pointer is released rather than
// lent; otherwise it would be freed twice.
ToolFixture::~ToolFixture() { icu::TimeZone::adoptDefault(previousZone_.release()); }

// Parsing happens inside the try as well, but exceptions other than ToolError pass through to the
// caller.
std::string ToolFixture::call(const MCPTool& tool, const std::string& arguments) const {
  try {
    return tool.run(JSONValue::parse(arguments));
  } catch (const ToolError& error) {
    return std::string("ERROR: ") + error.what();
  }
}

// The local times are literals rather than results of the calendar code, so a wrong conversion in
// a tool shows up as a mismatch. A zone without an entry in `times` makes at() throw, so a zone
// added to kZones needs one here too.
std::string ToolFixture::expand(const std::string& expected) const {
  // The meetings' local times, written out per zone.
  static const std::map<std::string, std::map<std::string, std::string>> times{
      {"Asia/Shanghai",
       {{"{M1}", "2026-07-02 09:30"}, {"{M2}", "2026-07-03 10:00"}, {"{M2rec}", "2026-06-20 15:00"},
        {"{M3}", "2026-07-01 08:00"}, {"{M4}", "2026-06-15 12:00"}, {"{AnnaSince}", "2026-01-11"}}},
      {"Europe/Berlin",
       {{"{M1}", "2026-07-02 03:30"}, {"{M2}", "2026-07-03 04:00"}, {"{M2rec}", "2026-06-20 09:00"},
        {"{M3}", "2026-07-01 02:00"}, {"{M4}", "2026-06-15 06:00"}, {"{AnnaSince}", "2026-01-10"}}},
  };
  std::string text = replacingAll(expected, "{tz}", Format::timezoneNote(context.calendar));
  for (const auto& [placeholder, value] : times.at(zone)) text = replacingAll(text, placeholder, value);
  return text;
}

void expectTable(MCPTool (*make)(ContextProvider), const std::vector<ToolCase>& rows) {
  for (const auto& zone : kZones) {
    // One fixture serves all rows of a zone, so a change one row made to the library would be
    // visible to the rows after it.
    ToolFixture fixture(zone);
    MCPTool tool = make(fixture.provider);
    for (const auto& row : rows) {
      EXPECT_EQ(fixture.call(tool, row.arguments), fixture.expand(row.expected)) << zone << ": " << row.name;
    }
  }
}

}  // namespace vorn::test
