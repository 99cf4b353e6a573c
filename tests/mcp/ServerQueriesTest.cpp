/*
 * Checks the queries behind the server's tools against an in-memory database, from the result rows
 * up to the text an assistant receives. The first tests read a small fixed library. The paging
 * test fills a database with 300 generated meetings and compares each page with the result of
 * plain SQL on the same data. The rest covers the text-to-number index, then tools whose reads
 * fail and tools that are blocked, where the error has to come through in the answer.
 */
#include <gtest/gtest.h>

#include <random>

#include "Database/DatabaseError.hpp"
#include "Models/Board/SummaryBoard.hpp"
#include "Platform/Fake/FakeFileHandle.hpp"
#include "Protocol/MCPServer.hpp"
#include "Queries/ActionItemQueries.hpp"
#include "Queries/MeetingQueries.hpp"
#include "Queries/PeopleQueries.hpp"
#include "Queries/TextIndex.hpp"
#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

// The text must be a well-formed identifier, because the parsed value is dereferenced unchecked.
UUID id(const char* text) { return *UUID::parse(text); }

// Each id leaves its first eight characters and a blank, so expected strings end in a blank and an
// empty list gives an empty string. Order and repeats stay visible.
std::string shortIDs(const std::vector<MCPMeetingRow>& rows) {
  std::string text;
  for (const auto& row : rows) text += row.meeting.id.uuidString().substr(0, 8) + " ";
  return text;
}

// GoogleTest builds a new fixture for each test, so changes made to the library in one test do not
// reach the next.
class ServerQueries : public ::testing::Test {
 protected:
  AppDatabase db = AppDatabase::inMemory();
  void SetUp() override { writeLibrary(db); }
};

TEST_F(ServerQueries, PagesCountAllAndFiguresCoverOnlyContent) {
  MCPMeetingPage all = mcpMeetings(db, {}, 10, 0);
  EXPECT_EQ(all.total, 4);
  EXPECT_EQ(shortIDs(all.rows), "7C1D2E3F 3A074B9A 3A074B00 9F000001 ");
  // Three speakers have content; the echo and the deleted line add none. The done item is
  // not open; a meeting with only a board has no summary.
  const MCPMeetingRow& weekly = all.rows[1];
  EXPECT_EQ(weekly.speakerCount, 3);
  EXPECT_EQ(weekly.openActionItemCount, 2);
  EXPECT_TRUE(weekly.hasSummary);
  EXPECT_EQ(all.rows[2].speakerCount, 0);  // no active generation

  // Offset 4 lies just past the last of four meetings. The page is empty, but the total still
  // tells the caller how many there are.
  MCPMeetingPage past = mcpMeetings(db, {}, 10, 4);
  EXPECT_TRUE(past.rows.empty());
  EXPECT_EQ(past.total, 4);

  // Bounds are inclusive; "happened" filters on the conversation, the order stays by time added.
  Date recorded = all.rows[0].meeting.startedAt;
  MCPMeetingFilter happened{recorded, recorded, MCPDateField::happened, std::nullopt, std::nullopt};
  EXPECT_EQ(shortIDs(mcpMeetings(db, happened, 10, 0).rows), "7C1D2E3F ");
  MCPMeetingFilter sources{std::nullopt, std::nullopt, MCPDateField::added,
                           std::vector<MeetingSource>{MeetingSource::teams, MeetingSource::zoom}, id(kAnna)};
  EXPECT_EQ(shortIDs(mcpMeetings(db, sources, 10, 0).rows), "3A074B9A ");
}

TEST_F(ServerQueries, BoardWithoutDocumentIsNoSummaryAndDeletedSpeakersVanish) {
  // Saving an empty board and deleting the utterances leaves a meeting that still exists but
  // counts neither a summary nor a speaker.
  UUID m2 = id(kM2);
  db.saveBoard(SummaryBoard{}, m2, std::nullopt);
  Transcript transcript = *db.loadTranscript(m2);
  // Walks a loaded copy of the transcript, so the deletions do not disturb the loop.
  for (const auto& u : transcript.utterances) db.deleteUtterance(m2, u.id, Date{800'000'000});
  std::vector<MCPMeetingRow> rows = mcpMeetings(db, std::vector<UUID>{m2});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].hasSummary);
  EXPECT_EQ(rows[0].speakerCount, 0);
  EXPECT_TRUE(mcpSpeakers(db, m2).empty());

  // The detailed list must agree with the speakerCount of the meeting rows: three for this
  // meeting, none for the one emptied above.
  std::vector<MCPSpeakerRow> speakers = mcpSpeakers(db, id(kM1));
  ASSERT_EQ(speakers.size(), 3u);
  EXPECT_EQ(speakers[0].speaker.name, "\xE6\x88\x91");
  EXPECT_EQ(speakers[0].utteranceCount, 2);
  EXPECT_EQ(speakers[0].talkMs, 9000);
  EXPECT_EQ(speakers[1].speaker.voiceprintID, id(kAnna));
}

// An unknown id is dropped and a repeated one is returned again: four ids asked for, three rows
// back. A caller therefore can't pair rows with ids by position.
TEST_F(ServerQueries, LookupKeepsTheRequestedOrderWhateverItsLength) {
  UUID a = id(kM1), b = id(kM2), missing = UUID::random();
  EXPECT_EQ(shortIDs(mcpMeetings(db, std::vector<UUID>{b, a, missing, b})), "7C1D2E3F 3A074B9A 7C1D2E3F ");
  EXPECT_TRUE(mcpMeetings(db, std::vector<UUID>{}).empty());
  // More ids than SQLite binds variables in one statement.
  std::vector<UUID> many(40'000, missing);
  // The one id that exists comes last of 40,001, so it is found only if the whole list is looked
  // up and not just its first part.
  many.push_back(a);
  EXPECT_EQ(shortIDs(mcpMeetings(db, many)), "3A074B9A ");
}

// The case of letters does not matter, and an empty prefix finds nothing instead of everything. As
// a wildcard, "_" in "3A07_B" would match 3A074B. "74B9A" does occur in an id, but not at its
// start. Matches come in ascending order of id, unlike the meeting pages, which put 3A074B9A
// before 3A074B00.
TEST_F(ServerQueries, PrefixesMatchLiterallyAtTheStart) {
  struct Row {
    const char* prefix;
    const char* found;
  };
  const Row rows[] = {
      {"3a074b", "3A074B00 3A074B9A "}, {"3A074B9", "3A074B9A "}, {"", ""}, {"_", ""},
      {"%", ""},                         {"3A07_B", ""},           {"\\", ""}, {"74B9A", ""},
  };
  for (const auto& row : rows) {
    std::string found;
    for (const UUID& u : mcpResolveMeetingIDs(db, row.prefix)) found += u.uuidString().substr(0, 8) + " ";
    EXPECT_EQ(found, row.found) << "prefix " << row.prefix;
  }
  ASSERT_EQ(mcpResolveActionItemIDs(db, "e0000004").size(), 1u);
}

// "Last heard" is the time the conversation started. For a person never heard it stays absent, so
// it can't be mistaken for a date.
TEST_F(ServerQueries, PeopleCountMeetingsAndLastHeard) {
  std::vector<MCPPersonRow> rows = mcpPeople(db, people());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].meetingCount, 1);
  EXPECT_EQ(rows[0].lastHeardAt, mcpMeetings(db, std::vector<UUID>{id(kM1)})[0].meeting.startedAt);
  EXPECT_EQ(rows[1].meetingCount, 0);
  EXPECT_FALSE(rows[1].lastHeardAt);
  EXPECT_TRUE(mcpPeople(db, {}).empty());
}

// The limit cuts the rows to two while the total still counts all four. An assignee of "%" is
// compared as plain text and matches nobody.
TEST_F(ServerQueries, ActionItemsCountBeyondTheLimit) {
  MCPActionItemFilter all{MCPActionItemStatus::all, std::nullopt, std::nullopt, std::nullopt, MCPDateField::added,
                          std::nullopt};
  MCPActionItemPage page = mcpActionItems(db, all, 2);
  EXPECT_EQ(page.total, 4);
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].item.id, id(kDeck));
  EXPECT_EQ(page.rows[0].meetingTitle, "Pricing plan approved");
  MCPActionItemFilter percent = all;
  percent.assignee = "%";
  EXPECT_EQ(mcpActionItems(db, percent, 10).total, 0);
}

// 300 meetings whose creation times repeat (ties go to the greater id), with open and done
// items spread over them and the items assigned to "Ola" only in the ten oldest: every
// page of both lists is the one the plain queries give, whether it was found from the
// newest meetings down, by a scan of every item, or in SQLite's order when a creation
// time is not in the stored form.
TEST(ServerQueryPages, FollowThePlainQueries) {
  AppDatabase db = AppDatabase::inMemory();
  // The fixed seed gives the same times and item counts on each run. The ids come from
  // UUID::random instead, which does no harm because the expected lists are read back from the
  // database.
  std::mt19937 random(7);
  for (int i = 0; i < 300; ++i) {
    Meeting meeting;
    meeting.id = UUID::random();
    meeting.title = "m";
    // The first ten meetings have times of their own, far older than the rest. The other 290 share
    // 40 possible hours, so equal times are certain and the order by id gets tested.
    meeting.createdAt = meeting.startedAt =
        i < 10 ? Date{600'000'000.0 + i} : Date{700'000'000.0 + static_cast<double>(random() % 40) * 3600};
    db.insertMeeting(meeting);
    std::vector<ActionItem> items;
    // Zero to three items for each meeting, about a third of them done. The count is drawn once,
    // before the loop starts.
    for (unsigned k = 0, n = random() % 4; k < n; ++k) {
      items.push_back(ActionItem{UUID::random(), "item", i < 10 ? std::optional<std::string>("Ola") : std::nullopt,
                                 std::nullopt, std::nullopt, random() % 3 == 0, std::nullopt});
    }
    if (!items.empty()) db.saveDoc(SummaryDoc{}, items, meeting.id, std::nullopt);
  }
  auto plain = [&](const std::string& sql, StatementArguments arguments) {
    return db.writer->read([&](Connection& c) { return c.fetchAll<std::string>(sql, arguments); });
  };
  // -1 can't be a real count, so a query without a result makes the comparison fail.
  auto count = [&](const std::string& sql) {
    return db.writer->read([&](Connection& c) { return c.fetchOne<std::int64_t>(sql).value_or(-1); });
  };

  // Compares both lists with plain SQL under the same order: newest meeting first, then the
  // greater id. It is a function of its own because it runs again after the data has changed.
  auto checkAll = [&](const std::string& round) {
    const std::string order = " ORDER BY m.created_at DESC, m.id DESC";
    // 280 is the start of the last full page of 20, {100, 250} has only 50 rows left, {5, 299} one
    // and {5, 300} none. In SQLite a negative limit means no limit and a negative offset counts as
    // zero, and the query has to do the same.
    for (auto [limit, offset] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {1, 0}, {20, 0}, {20, 280}, {100, 250}, {5, 299}, {5, 300}, {-1, 0}, {3, -2}}) {
      MCPMeetingPage page = mcpMeetings(db, {}, limit, offset);
      std::string got;
      for (const auto& row : page.rows) got += row.meeting.id.uuidString() + " ";
      std::string expected;
      for (const auto& id : plain("SELECT id FROM meetings m" + order + " LIMIT ? OFFSET ?", {limit, offset})) {
        expected += id + " ";
      }
      EXPECT_EQ(got, expected) << round << ": meetings, limit " << limit << ", offset " << offset;
      EXPECT_EQ(page.total, 300) << round;
    }
    // Pairs each status with the SQL condition it stands for; "1" is true for every row.
    const std::vector<std::pair<MCPActionItemStatus, const char*>> statuses{
        {MCPActionItemStatus::open, "ai.done = 0"}, {MCPActionItemStatus::done, "ai.done = 1"}, {MCPActionItemStatus::all, "1"}};
    for (const auto& [status, condition] : statuses) {
      for (bool ola : {false, true}) {
        std::string where = std::string(" WHERE ") + condition + (ola ? " AND ai.assignee = 'Ola'" : "");
        const std::string from = "FROM action_items ai JOIN meetings m ON m.id = ai.meeting_id" + where;
        // Ten meetings with at most three items each give "Ola" no more than 30, so limits 50 and
        // 200 always reach the end of that list.
        for (std::int64_t limit : {1, 7, 50, 200}) {
          MCPActionItemFilter filter;
          filter.status = status;
          // Spelled differently from the stored "Ola", which the plain SQL compares exactly, so
          // the filter has to ignore case.
          if (ola) filter.assignee = "oLA";
          MCPActionItemPage page = mcpActionItems(db, filter, limit);
          std::string got;
          for (const auto& row : page.rows) got += row.item.id.uuidString() + " ";
          std::string expected;
          // Items of one meeting share its time and id; their seq decides the order among them.
          for (const auto& id : plain("SELECT ai.id " + from + order + ", ai.seq LIMIT ?", {limit})) expected += id + " ";
          EXPECT_EQ(got, expected) << round << ": items" << where << ", limit " << limit;
          EXPECT_EQ(page.total, count("SELECT COUNT(*) " + from)) << round << ": items" << where;
        }
      }
    }
  };
  checkAll("stored times");
  // One time in another form sorts after every text in descending order: SQLite's order.
  db.writer->write([](Connection& c) { c.execute("UPDATE meetings SET created_at = 42 WHERE rowid = 150"); });
  // SQLite sorts numbers below texts, so the changed meeting moves to the very end, where {5, 299}
  // must find it.
  checkAll("a time stored as a number");
}

TEST(TextIndex, NumbersTextsInOrderOfArrivalAndFindsThemAfterGrowing) {
  TextIndex index;
  EXPECT_FALSE(index.find("a"));
  // Holds the empty text, texts of 8, 9 and 37 characters, and two long ones that differ only in
  // the order of their last two digits.
  std::vector<std::string> texts{"", "a", "12345678", "123456789", std::string(37, 'x'), "5EED0000-0000-4000-8000-000000000012",
                                 "5EED0000-0000-4000-8000-000000000021"};
  for (int i = 0; i < 5000; ++i) texts.push_back("id-" + std::to_string(i * 7919));
  // Numbers start at 0 and follow the order of adding, so each text's number is its position in
  // the list.
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(index.add(texts[i]), i) << texts[i];
  EXPECT_EQ(index.add("a"), 1u);  // added before: its first number
  EXPECT_EQ(index.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(index.find(texts[i]), i) << texts[i];
    ASSERT_EQ(index.text(static_cast<std::uint32_t>(i)), texts[i]);
  }
  // "id-1" begins some of the added texts, such as "id-15838", but was never added itself.
  EXPECT_FALSE(index.find("id-1"));
  EXPECT_FALSE(index.find("5EED0000-0000-4000-8000-000000000013"));
  // The same text twice, then one that is not in the index, then another that is: no answer may
  // depend on the call before it.
  TextIndex::Finder find(index);
  EXPECT_EQ(find("a"), 1u);
  EXPECT_EQ(find("a"), 1u);
  EXPECT_FALSE(find("b"));
  EXPECT_EQ(find("12345678"), 2u);
}

// A read that fails reaches the assistant as a failed request, never as an empty answer.
TEST(ServerQueryFailures, ReachTheAssistantAsFailedRequests) {
  ToolFixture fixture("Asia/Shanghai");
  // With the tables gone, the next statement that reads them fails inside SQLite with a message
  // the rows below can look for.
  fixture.context.db.writer->writeWithoutTransaction([](Connection& c) {
    c.execute("DROP TABLE action_items");
    c.execute("DROP TABLE search_index");
  });
  auto out = std::make_shared<FakeFileHandle>(), err = std::make_shared<FakeFileHandle>();
  MCPServer server(buildTools(fixture.provider), StdioTransport{out, err}, [] { return true; });
  struct Row {
    const char* call;
    const char* message;
  };
  const Row rows[] = {
      {R"({"name":"meetings_list"})", "no such table: action_items"},
      {R"({"name":"action_items_list"})", "no such table: action_items"},
      {R"({"name":"meetings_search","arguments":{"query":"pricing"}})", "no such table: search_index"},
      {R"({"name":"meeting_get","arguments":{"meeting_ids":["3A074B9A"]}})", "no such table: action_items"},
  };
  for (const auto& row : rows) {
    std::string request = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + row.call + "}";
    // std::get throws if the text did not parse as a request, so a badly written row can't pass
    // unnoticed.
    auto response = server.handle(std::get<JSONRPC::Request>(JSONRPC::parseRequest(request)));
    ASSERT_TRUE(response) << row.call;
    // The failure comes as a normal tool result: a fixed opening, SQLite's own message and isError
    // set to true.
    EXPECT_NE(response->find(std::string("{\"type\":\"text\",\"text\":\"Vorn could not complete this request: ")),
              std::string::npos)
        << *response;
    EXPECT_NE(response->find(row.message), std::string::npos) << *response;
    EXPECT_NE(response->find("\"isError\":true"), std::string::npos) << *response;
  }
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

// A blocked server answers every tool with its reason before any argument is read, so a
// bad argument never hides why nothing can be read.
TEST(BlockedTools, AnswerWithTheReasonBeforeReadingArguments) {
  // Building the tools must not ask for the context, or the error would escape here. Each tool
  // asks for it when it runs.
  std::vector<MCPTool> tools = buildTools([]() -> const ToolContext& { throw ToolError("blocked\nreason"); });
  for (const MCPTool& tool : tools) {
    try {
      tool.run(JSONValue::parse(R"({"meeting_id":3,"meeting_ids":[],"query":"","since":"nonsense","source":"Zoom"})"));
      // Records the failure without leaving the test, so the remaining tools are still tried.
      ADD_FAILURE() << tool.name << " ran";
    } catch (const ToolError& error) {
      EXPECT_STREQ(error.what(), "blocked\nreason") << tool.name;
    }
  }
}

}  // namespace
}  // namespace vorn::test
