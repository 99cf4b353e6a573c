/*
 * Runs the gate that decides whether the server may read a library, using real folders on disk.
 * Each test starts from a fresh temporary root, puts it in some state through MCPConsent,
 * AppDatabase or raw files, and calls Gate::evaluate, which gives either a blocked reason or a
 * context. In the first test the order of steps matters, because removing one obstacle uncovers
 * the next refusal. The last test keeps a single gate and sends requests through RequestLoop to an
 * MCPServer while consent changes underneath it.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Database/AppDatabase.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Infra/UUID.hpp"
#include "Platform/Fake/FakeFileHandle.hpp"
#include "Models/VoiceprintStoreFile.hpp"
#include "Platform/FileSystem.hpp"
#include "Protocol/RequestLoop.hpp"
#include "Tools/Gate.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class GateTest : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    // A name of its own: other builds of the suite may run the same test at the same time.
    root = fs::temp_directory_path() / ("vorn-gate-" + UUID::random().uuidString());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // Evaluates the gate anew on each call, so it reports what is on disk at that moment. A null
  // reason becomes "ready", which keeps a failed comparison readable.
  std::string reason() {
    Gate gate = Gate::evaluate(root);
    return gate.blockedReason() ? *gate.blockedReason() : "ready";
  }
  // Only the space differs between calls; the one record stays the same, so a change in what the
  // gate loads comes from the space alone.
  void writeVoiceprints(const std::string& space) {
    fs::create_directories(root / "voiceprints");
    std::ofstream(root / "voiceprints" / "store.json")
        << R"({"space":")" << space
        << R"(","voiceprints":[{"id":"AAAA0001-0000-4000-8000-000000000001","name":"Anna","colorIndex":0,"source":"reading","embedding":[0.5],"sampleCount":1,"sampleClips":[],"createdAt":0}]})";
  }
};

TEST_F(GateTest, ConsentComesFirstThenTheDatabaseThenTheSchema) {
  EXPECT_EQ(reason(), MCPConsent::ConsentError::agentMessage);  // not the library-not-found text
  // Evaluation has to leave a missing library missing: an SQLite open that may create files would
  // put an empty one here.
  EXPECT_FALSE(fs::exists(root / "vorn.sqlite"));

  MCPConsent::enable(root);
  EXPECT_EQ(reason(), "Vorn library not found at " + (root / "vorn.sqlite").string() +
                          ". Open the Vorn app once to create it.");
  EXPECT_FALSE(fs::exists(root / "vorn.sqlite"));

  // Opening creates the library with its full schema. Dropping the v10 row makes v9 the newest
  // migration on record, which is the number the message must state.
  AppDatabase::onDisk(root).writer->write(
      [](Connection& c) { c.execute("DELETE FROM schema_migrations WHERE identifier = 'v10'"); });
  EXPECT_EQ(reason(), "Vorn's database (schema v9) is older than this vorn-mcp build (v10).\nOpen the Vorn app once to migrate it.");

  fs::remove_all(root / "vorn.sqlite");
  std::ofstream(root / "vorn.sqlite") << "this is not a database, just some text that is long enough";
  // Only the two ends are compared, as the middle carries the error's own wording.
  EXPECT_TRUE(reason().starts_with("Vorn's library could not be opened: ")) << reason();
  EXPECT_TRUE(reason().ends_with(". Open the Vorn app once, then retry.")) << reason();

  // A FIFO in the library's place is refused at once, never waited on.
  fs::remove_all(root / "vorn.sqlite");
  // An assertion, because without the FIFO the next check would meet the library-not-found text.
  ASSERT_EQ(mkfifo((root / "vorn.sqlite").c_str(), 0600), 0);
  EXPECT_EQ(reason(), "Vorn's library could not be opened: SQLite error 14: unable to open database file. Open the Vorn app once, then retry.");
}

TEST_F(GateTest, VoiceprintsNeverBlock) {
  MCPConsent::enable(root);
  AppDatabase::onDisk(root);
  // No store file exists yet, and that counts as an empty list, not as a reason to block.
  EXPECT_TRUE(Gate::evaluate(root).requireContext().voiceprints.empty());

  writeVoiceprints("another-space");
  EXPECT_TRUE(Gate::evaluate(root).requireContext().voiceprints.empty());

  writeVoiceprints(std::string(VoiceprintStoreFile::currentSpace));
  const Gate gate = Gate::evaluate(root);
  ASSERT_EQ(gate.requireContext().voiceprints.size(), 1u);
  EXPECT_EQ(gate.requireContext().voiceprints[0].name, "Anna");
}

// A whole session against a served library: the blocked reason while consent is off,
// served again when it comes back, and the library file not touched.
TEST_F(GateTest, SessionLeavesTheLibraryUntouched) {
  MCPConsent::enable(root);
  {
    // The inner scope destroys the database before the bytes are read, so whatever closing it
    // writes is already part of `before`.
    AppDatabase db = AppDatabase::onDisk(root);
    Meeting meeting;
    meeting.id = UUID::random();
    meeting.title = "Planning";
    db.insertMeeting(meeting);
  }
  std::string before = readFile(root / "vorn.sqlite");

  const Gate gate = Gate::evaluate(root);
  ASSERT_EQ(gate.blockedReason(), nullptr);
  auto out = std::make_shared<FakeFileHandle>(), err = std::make_shared<FakeFileHandle>();
  ContextProvider provider = [&gate]() -> const ToolContext& { return gate.requireContext(); };
  std::vector<MCPTool> tools = buildTools(provider);
  // This must stay the tool named in the request below. Its replacement reads the database twice,
  // once for the first meeting and once to resolve that meeting from the first 8 characters of its
  // id.
  tools[0].run = [&provider](const JSONValue&) {
    return provider().resolveMeeting(provider().db.fetchAllMeetings().front().id.uuidString().substr(0, 8))
        .uuidString();
  };
  // Consent is looked up on disk through this callback, so switching it takes effect without
  // evaluating the gate again.
  MCPServer server(std::move(tools), StdioTransport{out, err}, [this] { return MCPConsent::isEnabled(root); });
  auto call = [&] {
    return *RequestLoop::answer(R"({"id":1,"method":"tools/call","params":{"name":"meetings_list"}})", server);
  };
  EXPECT_NE(call().find("\"isError\":false"), std::string::npos) << call();
  MCPConsent::disable(root);
  EXPECT_NE(call().find("turned off"), std::string::npos);
  MCPConsent::enable(root);
  EXPECT_NE(call().find("\"isError\":false"), std::string::npos);
  EXPECT_EQ(readFile(root / "vorn.sqlite"), before);
}

}  // namespace
}  // namespace vorn
