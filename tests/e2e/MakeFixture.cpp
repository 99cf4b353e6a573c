// vorn-mcp-fixture DIR [--schema vN] [--no-consent] [--no-database]
// Writes a small library for the end-to-end tests into DIR: consent switched on, a
// database at the current schema (or rolled back to vN) holding two meetings (the first
// with a transcript, a summary and an action item), and a voiceprint file with two people.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Models/VoiceprintStoreFile.hpp"

// Fills one directory with a ready-made library and exits. Arguments are parsed first; then come
// the consent switch, the database and the voiceprint file, and only the first two can be left
// out. Within the database, the meetings are inserted before the transcript and summary that
// belong to the first of them, and the schema rollback comes last, once everything is stored.
// Fixed UUIDs tie the parts together: Anna's speaker carries the id of her entry in the voiceprint
// file.
int main(int argc, char** argv) {
  using namespace vorn;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: vorn-mcp-fixture DIR [--schema vN] [--no-consent] [--no-database]\n");
    return 2;
  }
  std::filesystem::path root = args[0];
  std::string schema;
  bool consent = true, database = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The bounds test leaves a trailing --schema without effect; otherwise ++i consumes the
    // version that follows it.
    if (args[i] == "--schema" && i + 1 < args.size()) schema = args[++i];
    if (args[i] == "--no-consent") consent = false;
    if (args[i] == "--no-database") database = false;
  }
  std::filesystem::create_directories(root);
  if (consent) MCPConsent::enable(root);
  if (database) {
    AppDatabase db = AppDatabase::onDisk(root);
    const char* titles[] = {"Weekly sync", "Pricing review"};
    for (int i = 0; i < 2; ++i) {
      Meeting meeting;
      meeting.id = *UUID::parse(i == 0 ? "3A074B9A-1111-4222-8333-444455556666" : "7C1D2E3F-1111-4222-8333-444455556666");
      meeting.title = titles[i];
      meeting.source = i == 0 ? MeetingSource::zoom : MeetingSource::manual;
      meeting.state = MeetingState::done{};
      // The second meeting is dated 86,400 seconds, one day, after the first, so the two never tie
      // when ordered by date.
      meeting.createdAt = meeting.startedAt = Date{800'000'000.0 + i * 86'400.0};
      meeting.durationMs = 2'525'000;
      db.insertMeeting(meeting);
    }
    // The weekly sync has a transcript with Anna's voice, a summary and action items.
    UUID weekly = *UUID::parse("3A074B9A-1111-4222-8333-444455556666");
    Speaker me{UUID::random(), "Me", true, 0, 0, std::nullopt, std::nullopt};
    Speaker anna{UUID::random(), "Anna", false, 1, 1, *UUID::parse("AAAA0001-0000-4000-8000-000000000001"), std::nullopt};
    Transcript transcript{{me, anna}, {}};
    const char* lines[] = {"Welcome to the weekly sync.", "The pricing page ships on Friday.", "Great, thanks."};
    for (int i = 0; i < 3; ++i) {
      Utterance u;
      u.id = UUID::random();
      u.speakerID = i == 1 ? anna.id : me.id;
      // The second line runs from 5000 to 9000 ms, the same range the action item's evidence names
      // below.
      u.startMs = i * 5000;
      u.endMs = u.startMs + 4000;
      u.rawText = lines[i];
      transcript.utterances.push_back(u);
    }
    db.saveTranscript(transcript, weekly);
    SummaryDoc doc;
    doc.headline = "Pricing page ships Friday";
    doc.overview = "A short weekly sync.";
    ActionItem item{*UUID::parse("E0000001-0000-4000-8000-000000000001"), "Ship the pricing page", std::string("Anna"),
                    std::string("Friday"), std::nullopt, false, EvidenceRef{5000, 9000}};
    // The generation is looked up after the transcript is saved, so the summary is stored against
    // whichever one is active by then.
    db.saveDoc(doc, {item}, weekly, db.activeGenerationID(weekly));
    if (!schema.empty()) {
      db.writer->write([&](Connection& c) {
        bool after = false;
        for (const auto& id : AppDatabase::migrator().registeredIdentifiers()) {
          // Deleting before the flag is set keeps the named migration itself: with v1, v2 and v3
          // registered in that order, "--schema v2" removes only v3's row. An unknown name removes
          // nothing. Only the migration records go; tables and their contents stay.
          if (after) c.execute("DELETE FROM schema_migrations WHERE identifier = ?", {id});
          if (id == schema) after = true;
        }
      });
    }
  }
  // An ofstream creates no folders, so this has to come before the file is opened.
  std::filesystem::create_directories(root / "voiceprints");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  std::ofstream(root / "voiceprints" / "store.json")
      << R"({"space":")" << VoiceprintStoreFile::currentSpace << R"(","voiceprints":[)"
      << R"({"id":"AAAA0001-0000-4000-8000-000000000001","name":"Anna","colorIndex":0,"source":"reading","embedding":[0.5],"sampleCount":1,"sampleClips":[],"createdAt":700000000},)"
      << R"({"id":"BBBB0002-0000-4000-8000-000000000002","name":"Bob","colorIndex":1,"source":"meeting","embedding":[0.25],"sampleCount":1,"sampleClips":[],"createdAt":700000000}]})";
  return 0;
}
