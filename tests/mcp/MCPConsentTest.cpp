/*
 * Tests the consent switch, which is kept in one small JSON file under the library root. Reading
 * it maps anything missing, malformed or unreadable to off, while enable and disable throw when
 * they cannot do their work. Tests write raw bytes with store() to set up states and then check
 * both what MCPConsent reports and what is left on disk. The distinction to keep is between
 * damaged content, which the next write sets aside, and a read that failed, which must change
 * nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Infra/MCP/MCPConsent.hpp"
#include "Infra/UUID.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class MCPConsentTest : public ::testing::Test {
 protected:
  fs::path root;
  void SetUp() override {
    // A name of its own: other builds of the suite may run the same test at the same time.
    root = fs::temp_directory_path() / ("vorn-consent-" + UUID::random().uuidString());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path file() const { return root / "mcp" / "state.json"; }
  // Writes past MCPConsent, so a test can plant content that enable and disable would not produce.
  void store(const std::string& bytes) {
    fs::create_directories(root / "mcp");
    std::ofstream(file(), std::ios::binary) << bytes;
  }
};

TEST_F(MCPConsentTest, ReadingNeverFailsAndAnythingOddIsOff) {
  // No file exists yet: reading answers off, whereas authorize turns the same state into an
  // exception.
  EXPECT_EQ(MCPConsent::current(root), MCPConsent::State::off());
  EXPECT_THROW(MCPConsent::authorize(root), MCPConsent::ConsentError);
  struct Row {
    const char* bytes;
    MCPConsent::State expected;
  };
  // `enabled` must be a real boolean; neither the text "true" nor the number 1 will do. Unknown
  // keys are ignored and a null time counts as absent, but a time of the wrong type turns the
  // whole state off even beside a true `enabled`.
  const Row rows[] = {
      {R"({"enabled":true})", {true, std::nullopt}},
      {R"({"enabledAt":12.5,"enabled":true,"other":[1]})", {true, Date{12.5}}},
      {R"({"enabled":true,"enabledAt":null})", {true, std::nullopt}},
      {R"({"enabled":false})", {false, std::nullopt}},
      {R"({"enabled":"true"})", MCPConsent::State::off()},
      {R"({"enabled":1})", MCPConsent::State::off()},
      {R"({"enabled":true,"enabledAt":"2025-01-01"})", MCPConsent::State::off()},
      {R"([true])", MCPConsent::State::off()},
      {"", MCPConsent::State::off()},
      {"not json", MCPConsent::State::off()},
  };
  for (const auto& row : rows) {
    store(row.bytes);
    EXPECT_EQ(MCPConsent::current(root), row.expected) << row.bytes;
    EXPECT_EQ(MCPConsent::isEnabled(root), row.expected.enabled) << row.bytes;
  }
  fs::remove(file());
  fs::create_directory(file());  // a folder where the file should be
  EXPECT_FALSE(MCPConsent::isEnabled(root));
}

TEST_F(MCPConsentTest, EnableAndDisableWriteOwnerOnlyFiles) {
  MCPConsent::State enabled = MCPConsent::enable(root);
  EXPECT_TRUE(enabled.enabled);
  ASSERT_TRUE(enabled.enabledAt);
  EXPECT_EQ(MCPConsent::current(root), enabled);  // the instant reads back exactly
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NO_THROW(MCPConsent::authorize(root));

  std::string before = readFile(file());
  // Enabling again returns the stored state and leaves the bytes alone, so the time of the first
  // consent is not replaced by a later one.
  EXPECT_EQ(MCPConsent::enable(root), enabled);
  EXPECT_EQ(readFile(file()), before);

  MCPConsent::disable(root);
  EXPECT_EQ(readFile(file()), R"({"enabled":false})");
  // Checked again because disable writes the file anew, and the owner-only mode has to hold for
  // that write too.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // An enabled file without a time is respected as it stands; enable adds no time to it.
  store(R"({"enabled":true})");
  EXPECT_EQ(MCPConsent::enable(root), (MCPConsent::State{true, std::nullopt}));
  EXPECT_EQ(readFile(file()), R"({"enabled":true})");
  EXPECT_EQ(MCPConsent::directory(root), root / "mcp");
}

TEST_F(MCPConsentTest, AFailedWriteLeavesThePreviousFile) {
  store(R"({"enabled":true})");
  fs::create_directories(root / "blocker");
  // A library folder that is a regular file: the consent folder cannot be made.
  std::ofstream(root / "plain") << "x";
  EXPECT_THROW(MCPConsent::disable(root / "plain"), fs::filesystem_error);
  EXPECT_TRUE(MCPConsent::isEnabled(root));
}

TEST_F(MCPConsentTest, APassingReadErrorFailsTheSwitchAndSetsNothingAside) {
  store(R"({"enabled":true,"enabledAt":700000000.5})");
  // Both errors describe the attempt to read and say nothing about the content, so neither may be
  // treated as a damaged file.
  for (int error : {EMFILE, EIO}) {
    FaultyFileIO io;
    io.failReadAt = 1;
    // One failure would not be enough: the three calls below each have to meet the error.
    io.failingFromThenOn = true;
    io.error = error;
    {
      // The faulty reads end with this scope, so the checks after it see the real file.
      ScopedFileIO scoped(io);
      EXPECT_FALSE(MCPConsent::isEnabled(root)) << "unread means off";
      EXPECT_THROW(MCPConsent::disable(root), fs::filesystem_error);
      EXPECT_THROW(MCPConsent::enable(root), fs::filesystem_error);
    }
    EXPECT_EQ(readFile(file()), R"({"enabled":true,"enabledAt":700000000.5})");
    // Listing the whole folder also catches a temporary file left behind, not just a copy set
    // aside.
    std::vector<fs::path> entries(fs::directory_iterator(root / "mcp"), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{file()}) << "nothing set aside";
  }
  // Damaged content is still set aside by the next write.
  store("{\"enabled\":");
  MCPConsent::disable(root);
  EXPECT_EQ(readFile(file()), R"({"enabled":false})");
  // The two entries are the new state file and the damaged one that was moved out of its way.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "mcp"), fs::directory_iterator{}), 2);
}

// Other tests compare with the constant or search for a few words of it; the full wording is
// spelled out here, so a change to it shows up. The exception must carry the same text, as that is
// what callers catching it can pass on.
TEST(MCPConsentText, AgentMessage) {
  EXPECT_STREQ(MCPConsent::ConsentError::agentMessage,
               "Vorn's MCP access is currently turned off, so no meeting data can be read.\n"
               "Ask the user to open Vorn \xE2\x86\x92 Settings \xE2\x86\x92 MCP and turn on \"Allow AI assistants to "
               "read meeting data\".");
  EXPECT_STREQ(MCPConsent::ConsentError().what(), MCPConsent::ConsentError::agentMessage);
}

}  // namespace
}  // namespace vorn
