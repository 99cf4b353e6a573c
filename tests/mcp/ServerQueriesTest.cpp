#include <gtest/gtest.h>

#include "Database/DatabaseError.hpp"
#include "Models/Board/SummaryBoard.hpp"
#include "Platform/Fake/FakeFileHandle.hpp"
#include "Protocol/MCPServer.hpp"
#include "Queries/ActionItemQueries.hpp"
#include "Queries/MeetingQueries.hpp"
#include "Queries/PeopleQueries.hpp"
#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

UUID id(const char* text) { return *UUID::parse(text); }

std::string shortIDs(const std::vector<MCPMeetingRow>& rows) {
  std::string text;
  for (const auto& row : rows) text += row.meeting.id.uuidString().substr(0, 8) + " ";
  return text;
}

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
  UUID m2 = id(kM2);
  db.saveBoard(SummaryBoard{}, m2, std::nullopt);
  Transcript transcript = *db.loadTranscript(m2);
  for (const auto& u : transcript.utterances) db.deleteUtterance(m2, u.id, Date{800'000'000});
  std::vector<MCPMeetingRow> rows = mcpMeetings(db, std::vector<UUID>{m2});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].hasSummary);
  EXPECT_EQ(rows[0].speakerCount, 0);
  EXPECT_TRUE(mcpSpeakers(db, m2).empty());

  std::vector<MCPSpeakerRow> speakers = mcpSpeakers(db, id(kM1));
  ASSERT_EQ(speakers.size(), 3u);
  EXPECT_EQ(speakers[0].speaker.name, "\xE6\x88\x91");
  EXPECT_EQ(speakers[0].utteranceCount, 2);
  EXPECT_EQ(speakers[0].talkMs, 9000);
  EXPECT_EQ(speakers[1].speaker.voiceprintID, id(kAnna));
}

TEST_F(ServerQueries, LookupKeepsTheRequestedOrderWhateverItsLength) {
  UUID a = id(kM1), b = id(kM2), missing = UUID::random();
  EXPECT_EQ(shortIDs(mcpMeetings(db, std::vector<UUID>{b, a, missing, b})), "7C1D2E3F 3A074B9A 7C1D2E3F ");
  EXPECT_TRUE(mcpMeetings(db, std::vector<UUID>{}).empty());
  // More ids than SQLite binds variables in one statement.
  std::vector<UUID> many(40'000, missing);
  many.push_back(a);
  EXPECT_EQ(shortIDs(mcpMeetings(db, many)), "3A074B9A ");
}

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

TEST_F(ServerQueries, PeopleCountMeetingsAndLastHeard) {
  std::vector<MCPPersonRow> rows = mcpPeople(db, people());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].meetingCount, 1);
  EXPECT_EQ(rows[0].lastHeardAt, mcpMeetings(db, std::vector<UUID>{id(kM1)})[0].meeting.startedAt);
  EXPECT_EQ(rows[1].meetingCount, 0);
  EXPECT_FALSE(rows[1].lastHeardAt);
  EXPECT_TRUE(mcpPeople(db, {}).empty());
}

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

// A read that fails reaches the assistant as a failed request, never as an empty answer.
TEST(ServerQueryFailures, ReachTheAssistantAsFailedRequests) {
  ToolFixture fixture("Asia/Shanghai");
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
    auto response = server.handle(std::get<JSONRPC::Request>(JSONRPC::parseRequest(request)));
    ASSERT_TRUE(response) << row.call;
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
  std::vector<MCPTool> tools = buildTools([]() -> const ToolContext& { throw ToolError("blocked\nreason"); });
  for (const MCPTool& tool : tools) {
    try {
      tool.run(JSONValue::parse(R"({"meeting_id":3,"meeting_ids":[],"query":"","since":"nonsense","source":"Zoom"})"));
      ADD_FAILURE() << tool.name << " ran";
    } catch (const ToolError& error) {
      EXPECT_STREQ(error.what(), "blocked\nreason") << tool.name;
    }
  }
}

}  // namespace
}  // namespace vorn::test
