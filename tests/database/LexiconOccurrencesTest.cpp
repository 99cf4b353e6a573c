// An alias across a meeting's transcript: counting and replacing it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Database/AppDatabase.hpp"
#include "Database/TranscriptRecords.hpp"
#include "TranscriptFixture.hpp"
#include "support/TempFolder.hpp"
#include "support/WriteFaults.hpp"

namespace vorn {
namespace {

using fixture::count;

const Date kNow = fixture::at(1'700'000'000'000);

// One line of a meeting to build: `raw` is saved with the transcript, then `edit` and `deleted`
// are applied to the saved line. With the defaults, {"akme"} alone is a plain current line.
struct Line {
  std::string raw;
  std::optional<std::string> edit = std::nullopt;
  bool echo = false;
  bool deleted = false;
};

// A meeting whose transcript holds `lines`, each at i seconds, edited and deleted through
// the library's own operations.
struct Meeting {
  // Must stay declared before `id`: members are initialised in this order, and the initialiser of
  // `id` adds the meeting to `db`.
  AppDatabase db;
  UUID id;
  std::vector<UUID> lines;

  explicit Meeting(const std::vector<Line>& spec, AppDatabase database = AppDatabase::inMemory())
      : db(std::move(database)), id(fixture::addMeeting(db)) {
    Speaker s = fixture::speaker("Li");
    Transcript t{{s}, {}};
    for (std::size_t i = 0; i < spec.size(); ++i) {
      auto i64 = static_cast<std::int64_t>(i);
      // Each line has its own start, so equal texts can still be told apart in the search rows.
      t.utterances.push_back(fixture::line(s, i64 * 1000, i64 * 1000 + 900, spec[i].raw));
      if (spec[i].echo) t.utterances.back().echoOf = t.utterances.front().id;
    }
    db.saveTranscript(t, id);
    // Reads the transcript back so that the edits below use the ids the library holds. lines[i] is
    // taken to be spec[i], which rests on the load keeping the order of the lines.
    const Transcript saved = *db.loadTranscript(id);
    for (const auto& u : saved.utterances) lines.push_back(u.id);
    for (std::size_t i = 0; i < spec.size(); ++i) {
      if (spec[i].edit) db.editUtterance(id, lines[i], *spec[i].edit);
      if (spec[i].deleted) db.deleteUtterance(id, lines[i], fixture::at(5));
    }
  }

  // Each line as "raw" or, when it has edited text, "raw=>edited".
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    const Transcript t = *db.loadTranscript(id);
    for (const auto& u : t.utterances) out.push_back(u.editedText ? u.rawText + "=>" + *u.editedText : u.rawText);
    return out;
  }
  // The search rows must hold the display text of every content line that has one.
  void expectSearchRowsInStep() const {
    // Rebuilds the expected rows as "text@start", such as "Acme@1000" for the second line. A line
    // replaced to nothing must have no row at all, hence the test for an empty display text.
    std::vector<std::string> expected;
    const Transcript t = *db.loadTranscript(id);
    for (const auto& u : t.utterances)
      if (u.isContent() && !u.displayText().empty()) expected.push_back(u.displayText() + "@" + std::to_string(u.startMs));
    auto rows = fixture::transcriptRows(db, id);
    // Sorted on both sides because rewritten rows may come back in another order than the lines; a
    // missing, stale or doubled row still shows.
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
  }
};

TEST(LexiconOccurrences, CountAndReplaceInCurrentLines) {
  // `countAlone` is the number of current lines containing the alias; `countWithSurface` leaves
  // out those that a replacement by `surface` would not change, so it can be lower. `after` has
  // the form of texts().
  struct Row {
    const char* name;
    std::vector<Line> lines;
    std::string alias, surface;
    std::int64_t countAlone, countWithSurface, replaced;
    std::vector<std::string> after;
  };
  // Take the alias "Acme" inside the surface "用Acme软件": both lines contain it, so the count alone
  // is 2, but the first already reads as the surface, so just 1 line changes and its text does not
  // grow to "用用Acme软件软件". For "jon", a Latin letter or digit next to it blocks a match (jones,
  // jon2, 2jon), while an apostrophe, a blank or a Han character does not, which gives 3 lines of
  // 4.
  const Row rows[] = {
      {"an empty alias", {{"akme"}}, "", "Acme", 0, 0, 0, {"akme"}},
      {"an alias equal to the surface", {{"Acme"}}, "Acme", "Acme", 1, 0, 0, {"Acme"}},
      {"twice in a line counts once", {{"akme and akme"}, {"nothing"}}, "akme", "Acme", 1, 1, 1,
       {"akme and akme=>Acme and Acme", "nothing"}},
      {"echoes and deleted lines are left alone", {{"akme"}, {"akme", std::nullopt, true}, {"akme", std::nullopt, false, true}},
       "akme", "Acme", 1, 1, 1, {"akme=>Acme", "akme", "akme"}},
      {"letter case must match", {{"ACME rocks"}}, "acme", "Acme", 0, 0, 0, {"ACME rocks"}},
      {"an edited line is replaced in its edited text", {{"hello world", "hello akme"}, {"keep", "kept"}}, "akme", "Acme", 1, 1, 1,
       {"hello world=>hello Acme", "keep=>kept"}},
      {"a line back at its raw text loses its revision", {{"Acme rocks", "akme rocks"}}, "akme", "Acme", 1, 1, 1,
       {"Acme rocks"}},
      {"a line replaced to nothing", {{"akme"}}, "akme", "", 1, 1, 1, {"akme=>"}},
      {"the alias inside the surface stays", {{"我们讨论了Acme", "我们讨论了用Acme软件"}, {"Acme好用"}}, "Acme", "用Acme软件",
       2, 1, 1, {"我们讨论了Acme=>我们讨论了用Acme软件", "Acme好用=>用Acme软件好用"}},
      {"Latin words are not cut apart", {{"jones met jon"}, {"jon's jon2 2jon"}, {"Jon jonjon"}, {"约jon见"}}, "jon", "John", 3, 3, 3,
       {"jones met jon=>jones met John", "jon's jon2 2jon=>John's jon2 2jon", "Jon jonjon", "约jon见=>约John见"}},
      {"Han text matches as a substring", {{"王小明说"}, {"Wang王小"}}, "王小", "王晓", 2, 2, 2,
       {"王小明说=>王晓明说", "Wang王小=>Wang王晓"}},
      {"canonically equivalent text matches", {{"caf\xC3\xA9 time"}}, "cafe\xCC\x81", "Caf\xC3\xA9", 1, 1, 1,
       {"caf\xC3\xA9 time=>Caf\xC3\xA9 time"}},
      {"matches begin and end on character boundaries", {{"x\xCC\x81 x"}, {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"}},
       "x", "X", 1, 1, 1, {"x\xCC\x81 x=>x\xCC\x81 X", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"}},
      {"an emoji inside a joined sequence is no match", {{"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 hi"}},
       "\xF0\x9F\x91\xA8", "man", 0, 0, 0, {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 hi"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Meeting m(row.lines);
    EXPECT_EQ(m.db.countLexiconOccurrences(m.id, row.alias), row.countAlone);
    EXPECT_EQ(m.db.countLexiconOccurrences(m.id, row.alias, row.surface), row.countWithSurface);
    EXPECT_EQ(m.db.replaceLexiconOccurrences(m.id, row.alias, row.surface, kNow), row.replaced);
    // What accepting changes is what the count with the surface announced.
    EXPECT_EQ(row.replaced, row.countWithSurface);
    EXPECT_EQ(m.texts(), row.after);
    // Every line keeps at most one user revision.
    const auto edited = std::count_if(row.after.begin(), row.after.end(), [](const std::string& t) { return t.find("=>") != std::string::npos; });
    // An edited line that is replaced must add 1 here, not 2, and one that returned to its raw
    // text 0.
    EXPECT_EQ(count(m.db, "SELECT COUNT(*) FROM content_revisions WHERE origin = 'user'"), edited);
    m.expectSearchRowsInStep();
  }
}

TEST(LexiconOccurrences, ReplacementIsWhatTheTranscriptAndSearchShow) {
  Meeting m({{"we use akme daily"}, {"akme ships", "akme ships soon"}, {"Acme again", "akme again"}});
  EXPECT_TRUE(m.db.search("Acme").empty());  // the raw "Acme again" is not the current text
  // All three lines change, yet two revisions are left with this date: the third line's new text
  // equals its raw text, so its revision goes away instead of being rewritten.
  EXPECT_EQ(m.db.replaceLexiconOccurrences(m.id, "akme", "Acme", kNow), 3);
  auto t = *m.db.loadTranscript(m.id);
  EXPECT_EQ(t.utterances[0].editedText, "we use Acme daily");
  EXPECT_EQ(t.utterances[1].editedText, "Acme ships soon");
  EXPECT_EQ(t.utterances[2].editedText, std::nullopt);  // back at its raw text
  auto hits = m.db.search("Acme");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].hits.size(), 3u);
  EXPECT_TRUE(m.db.search("akme").empty());
  // The new revision carries the given date.
  EXPECT_EQ(count(m.db, "SELECT COUNT(*) FROM content_revisions WHERE created_at = ?", {kNow}), 2);
}

TEST(LexiconOccurrences, AMeetingWithoutActiveTranscriptHasNone) {
  AppDatabase db = AppDatabase::inMemory();
  UUID meeting = fixture::addMeeting(db);
  // The line does hold the alias, so the zeros below come from the generation being staged, not
  // from a missing match.
  db.writer->write([&](Connection& c) { fixture::insertTranscript(c, meeting, {{"akme"}}, "staging"); });
  EXPECT_EQ(db.countLexiconOccurrences(meeting, "akme"), 0);
  EXPECT_EQ(db.replaceLexiconOccurrences(meeting, "akme", "Acme", kNow), 0);
  EXPECT_EQ(db.countLexiconOccurrences(UUID::random(), "akme"), 0);
}

// A replacement touches both the revisions and the search rows, so the fault is tried in each
// table: whichever write fails, the text and the rows must both be as before.
TEST(LexiconOccurrences, AFailedReplacementChangesNoLine) {
  for (const char* table : {"search_ref", "content_revisions"}) {
    SCOPED_TRACE(table);
    Meeting m({{"akme one"}, {"akme two", "akme two!"}, {"akme three"}});
    const auto before = m.texts();
    const auto rowsBefore = fixture::transcriptRows(m.db, m.id);
    testing::failNthWrite(m.db, table, 4);  // well into the second or third line
    EXPECT_THROW(m.db.replaceLexiconOccurrences(m.id, "akme", "Acme", kNow), DatabaseError);
    EXPECT_EQ(m.texts(), before);
    EXPECT_EQ(fixture::transcriptRows(m.db, m.id), rowsBefore);
    testing::clearWriteFaults(m.db, table);
    EXPECT_EQ(m.db.replaceLexiconOccurrences(m.id, "akme", "Acme", kNow), 3);
  }
}

TEST(LexiconOccurrences, HostileAliasesAreFoundExactly) {
  const std::string megabyte(1 << 20, 'q');
  // The explicit length 6 keeps the bytes after the NUL, where a plain literal would end the
  // string at "nul".
  const std::string aliases[] = {
      "O'Reilly \"Media\"", "'); DROP TABLE utterances; --", "NEAR(a b) OR \"x\"*", std::string("nul\0in", 6),
      "bad\xFF\xFE", megabyte,
  };
  for (const std::string& alias : aliases) {
    SCOPED_TRACE(alias.substr(0, 40));
    Meeting m({{"< " + alias + " >"}, {"none here"}});
    EXPECT_EQ(m.db.countLexiconOccurrences(m.id, alias), 1);
    EXPECT_EQ(m.db.replaceLexiconOccurrences(m.id, alias, "Fixed", kNow), 1);
    EXPECT_EQ(m.db.loadTranscript(m.id)->utterances[0].editedText, "< Fixed >");
    EXPECT_EQ(m.db.countLexiconOccurrences(m.id, alias), 0);
    // And back: the hostile text as the surface is stored byte for byte.
    EXPECT_EQ(m.db.replaceLexiconOccurrences(m.id, "Fixed", alias, kNow), 1);
    // The text equals the raw text again, so the revision is dropped; that can happen only if the
    // alias came back without a changed byte.
    EXPECT_EQ(m.db.loadTranscript(m.id)->utterances[0].editedText, std::nullopt);
    EXPECT_EQ(m.db.loadTranscript(m.id)->utterances[0].rawText, "< " + alias + " >");
  }
}

// On a library on disk a reader runs beside the writer: counting while a replacement is
// under way sees the lines as they were before it, never a part of it.
TEST(LexiconOccurrences, AReaderSeesAReplacementWholeOrNotAtAll) {
  // Declared before the meeting, so that on the way out the library is destroyed before its
  // folder.
  testing::TempFolder folder;
  std::vector<Line> spec;
  for (int i = 0; i < 5; ++i) spec.push_back({"akme line " + std::to_string(i)});
  Meeting m(spec, AppDatabase::onDisk(folder.path()));

  struct Probe {
    const AppDatabase* db;
    UUID meeting;
    std::vector<std::int64_t> seen;
  } probe{&m.db, m.id, {}};
  // Called by a trigger on every search row the replacement writes, inside its transaction.
  auto countNow = [](sqlite3_context* context, int, sqlite3_value**) {
    auto* p = static_cast<Probe*>(sqlite3_user_data(context));
    // Runs while the writer's transaction is open, after it has written at least one search row,
    // so an isolated reader must still answer 5.
    p->seen.push_back(p->db->countLexiconOccurrences(p->meeting, "akme"));
    sqlite3_result_null(context);
  };
  // Functions and TEMP triggers belong to one connection, so both are set up on the writer, the
  // one that will run the replacement. The trigger is not stored in the library's file.
  m.db.writer->writeWithoutTransaction([&](Connection& c) {
    ASSERT_EQ(sqlite3_create_function_v2(c.handle(), "test_count_now", 0, SQLITE_UTF8, &probe, countNow, nullptr,
                                         nullptr, nullptr),
              SQLITE_OK);
    c.execute("CREATE TEMP TRIGGER test_probe AFTER INSERT ON main.search_ref BEGIN SELECT test_count_now(); END");
  });

  EXPECT_EQ(m.db.replaceLexiconOccurrences(m.id, "akme", "Acme", kNow), 5);
  // One search row is written for each of the 5 lines, hence 5 probes. A reader that saw partial
  // work would record falling numbers.
  EXPECT_EQ(probe.seen, std::vector<std::int64_t>(5, 5));
  EXPECT_EQ(m.db.countLexiconOccurrences(m.id, "akme"), 0);
  EXPECT_EQ(m.db.countLexiconOccurrences(m.id, "Acme"), 5);
}

}  // namespace
}  // namespace vorn
