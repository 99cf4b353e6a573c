/*
 * Runs the installer against a temporary home folder, with fakes supplying the home path, PATH,
 * the running executable and the installed applications. The installer's calls take no paths, so
 * the fakes must be set before a call. Most tests write a client's configuration, call install,
 * remove or status, and then compare file text or flags. Across them one rule holds: only the
 * "vorn" entry under "mcpServers" is changed, and a file that cannot be read as a JSON object
 * keeps its bytes.
 */
#include "Infra/MCP/MCPClientInstaller.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeWorkspace.hpp"
#include "installer/ProgramFiles.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeProgram;
using testing::writeFile;

// Tests that loop over clients use this list, so a new client must be added here to be covered by
// them.
const MCPClient kClients[] = {MCPClient::claudeCode, MCPClient::claudeDesktop};

// Gives each test its own home folder and a runnable server program beside the pretended
// application executable. No client configuration exists at the start.
class MCPClientInstallerTest : public ::testing::Test {
 protected:
  MCPClientInstallerTest() {
    process.home = root.path() / "home";
    fs::create_directories(process.home);
    // Only a path: no file is created here. The installer looks in its folder for the server
    // program.
    process.executable = root.path() / "Vorn.app/Contents/MacOS/Vorn";
    // Points at a folder that is not created, so programs on the developer's real PATH play no
    // part.
    process.variables["PATH"] = (root.path() / "bin").string();
    writeProgram(server());
  }

  // Must stay in the same folder as process.executable, since that is where the installer looks.
  fs::path server() const { return root.path() / "Vorn.app/Contents/MacOS/vorn-mcp"; }

  // The configuration a fresh install writes, byte for byte.
  std::string freshConfig() const {
    // The layout has two-space indents, a space on both sides of the colon and no newline at the
    // end.
    return "{\n  \"mcpServers\" : {\n    \"vorn\" : {\n      \"command\" : \"" + server().string() +
           "\"\n    }\n  }\n}";
  }

  testing::TempFolder root;
  FakeProcessInfo process;
  FakeWorkspace workspace;
  // The guards refer to the fakes and so are declared after them: members are destroyed in reverse
  // order, and each guard goes before the object it points to.
  ScopedProcessInfo scopedProcess{process};
  ScopedWorkspace scopedWorkspace{workspace};
};

TEST_F(MCPClientInstallerTest, InstallWithoutConfigurationCreatesFileHoldingOnlyTheEntry) {
  // Makes sure that the desktop client's parent folders are missing, so that install has to create
  // them.
  ASSERT_FALSE(fs::exists(process.home / "Library"));
  for (MCPClient client : kClients) {
    SCOPED_TRACE(client.rawValue());
    MCPClientInstaller::install(client);
    EXPECT_EQ(readFile(client.configURL()), freshConfig());
    MCPClientStatus status = MCPClientInstaller::status(client);
    EXPECT_TRUE(status.installed);
    EXPECT_FALSE(status.unreadableConfig);
  }
  // The paths are spelled out here because the loop takes them from configURL() for both writing
  // and reading, and would not notice a wrong one.
  EXPECT_TRUE(fs::exists(process.home / ".claude.json"));
  EXPECT_TRUE(fs::exists(process.home / "Library/Application Support/Claude/claude_desktop_config.json"));
}

// The old entry is replaced, not merged: its "args" and "env" are gone afterwards, while the
// neighbouring server keeps its own "args".
TEST_F(MCPClientInstallerTest, InstallKeepsEveryOtherKeyAndReplacesAnEarlierEntryWhole) {
  fs::path file = MCPClient(MCPClient::claudeCode).configURL();
  writeFile(file, R"({"zeta": [1, {"b": true, "a": null}], "mcpServers": {"other": {"command": "/bin/other",
    "args": ["-v"]}, "vorn": {"command": "/old/vorn-mcp", "args": ["x"], "env": {"K": "V"}}},
    "alpha": {"nested": "v\u00e4l/ue", "big": 9007199254740993, "ratio": 0.25}, "empty": {}, "none": []})");

  MCPClientInstaller::install(MCPClient::claudeCode);

  // Object keys come out sorted at every level, while arrays keep their order. Empty containers
  // stay on one line, the escaped letter becomes its two UTF-8 bytes, and the slash is not
  // escaped.
  EXPECT_EQ(readFile(file), "{\n"
                            "  \"alpha\" : {\n"
                            "    \"big\" : 9007199254740993,\n"
                            "    \"nested\" : \"v\xC3\xA4l/ue\",\n"
                            "    \"ratio\" : 0.25\n"
                            "  },\n"
                            "  \"empty\" : {},\n"
                            "  \"mcpServers\" : {\n"
                            "    \"other\" : {\n"
                            "      \"args\" : [\n"
                            "        \"-v\"\n"
                            "      ],\n"
                            "      \"command\" : \"/bin/other\"\n"
                            "    },\n"
                            "    \"vorn\" : {\n"
                            "      \"command\" : \"" +
                                server().string() +
                                "\"\n"
                                "    }\n"
                                "  },\n"
                                "  \"none\" : [],\n"
                                "  \"zeta\" : [\n"
                                "    1,\n"
                                "    {\n"
                                "      \"a\" : null,\n"
                                "      \"b\" : true\n"
                                "    }\n"
                                "  ]\n"
                                "}");
}

// Valid JSON of the wrong type under "mcpServers" is not treated as unreadable: install drops that
// value, puts a new object in its place and keeps the other keys.
TEST_F(MCPClientInstallerTest, InstallReplacesServersThatAreNotAnObject) {
  const char* servers[] = {R"("text")", R"(["vorn"])", "null", "7", "false"};
  fs::path file = MCPClient(MCPClient::claudeDesktop).configURL();
  for (const char* value : servers) {
    SCOPED_TRACE(value);
    writeFile(file, std::string(R"({"keep": 1, "mcpServers": )") + value + "}");
    MCPClientInstaller::install(MCPClient::claudeDesktop);
    // Comparing parsed values leaves the layout out of this test. In the nested braces, a list
    // made up of pairs that start with a string becomes a JSON object.
    nlohmann::json expected = {{"keep", 1}, {"mcpServers", {{"vorn", {{"command", server().string()}}}}}};
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), expected);
  }
}

// Only a file of no bytes at all gets this treatment. One holding just blanks is unreadable, as
// the table of unreadable files shows.
TEST_F(MCPClientInstallerTest, ZeroByteConfigurationCountsAsEmptyObject) {
  for (MCPClient client : kClients) {
    SCOPED_TRACE(client.rawValue());
    writeFile(client.configURL(), "");
    MCPClientStatus status = MCPClientInstaller::status(client);
    EXPECT_FALSE(status.installed);
    EXPECT_FALSE(status.unreadableConfig);
    MCPClientInstaller::install(client);
    EXPECT_EQ(readFile(client.configURL()), freshConfig());
  }
}

// The file is written again even when there is no entry to remove, so its keys are sorted and
// indented anyway. For example {"b":2,"a":{"vorn":1}} keeps both keys, because that "vorn" is not
// under "mcpServers", but "a" moves to the front.
TEST_F(MCPClientInstallerTest, RemoveTakesOutOnlyTheEntryAndRewritesInTheWritersLayout) {
  struct Row {
    const char* name;
    const char* before;
    const char* after;
  };
  const Row rows[] = {
      {"other servers and keys stay", R"({"z": 1, "mcpServers": {"other": {"command": "/o"}, "vorn": {"command": "/v"}}})",
       "{\n  \"mcpServers\" : {\n    \"other\" : {\n      \"command\" : \"/o\"\n    }\n  },\n  \"z\" : 1\n}"},
      {"last server leaves an empty object", R"({"mcpServers":{"vorn":"anything"}})", "{\n  \"mcpServers\" : {}\n}"},
      {"no entry: rewritten, nothing removed", R"({"b":2,"a":{"vorn":1}})",
       "{\n  \"a\" : {\n    \"vorn\" : 1\n  },\n  \"b\" : 2\n}"},
      {"servers not an object: unchanged", R"({"mcpServers":["vorn"]})", "{\n  \"mcpServers\" : [\n    \"vorn\"\n  ]\n}"},
      {"empty file", "", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path file = MCPClient(MCPClient::claudeCode).configURL();
    writeFile(file, row.before);
    MCPClientInstaller::remove(MCPClient::claudeCode);
    EXPECT_EQ(readFile(file), row.after);
    // Holds for the array row too: the text "vorn" is still in the file, but it is an element and
    // not a key.
    EXPECT_FALSE(MCPClientInstaller::status(MCPClient::claudeCode).installed);
  }
}

// A missing file is not an error for remove, and neither the file nor its parent folders are
// created on the way.
TEST_F(MCPClientInstallerTest, RemoveWithoutConfigurationDoesNothing) {
  for (MCPClient client : kClients) {
    SCOPED_TRACE(client.rawValue());
    EXPECT_NO_THROW(MCPClientInstaller::remove(client));
    EXPECT_FALSE(fs::exists(client.configURL()));
  }
  EXPECT_FALSE(fs::exists(process.home / "Library"));
}

TEST_F(MCPClientInstallerTest, InstallThenRemoveLeavesTheOtherServers) {
  fs::path file = MCPClient(MCPClient::claudeDesktop).configURL();
  writeFile(file, R"({"mcpServers": {"other": {"command": "/o"}}, "theme": "dark"})");
  MCPClientInstaller::install(MCPClient::claudeDesktop);
  EXPECT_TRUE(MCPClientInstaller::status(MCPClient::claudeDesktop).installed);
  MCPClientInstaller::remove(MCPClient::claudeDesktop);
  // Compared as parsed values because install and remove have both rewritten the layout; what must
  // survive is the content.
  EXPECT_EQ(nlohmann::json::parse(readFile(file)),
            nlohmann::json::parse(R"({"mcpServers": {"other": {"command": "/o"}}, "theme": "dark"})"));
}

// A file that does not read as a JSON object is reported and never written, whatever
// it seems to hold.
TEST_F(MCPClientInstallerTest, UnreadableConfigurationIsReportedAndLeftUntouched) {
  // Uses std::string because one row is put together at run time.
  struct Row {
    const char* name;
    std::string bytes;
  };
  // Several rows contain a "vorn" entry that a lenient reader would find, so status must not
  // report it. 1e400 is beyond the range of a double, which ends near 1.8e308. The 100000 nested
  // brackets would exhaust the stack of a parser that recurses without a limit.
  const Row rows[] = {
      {"line comment", "// servers\n{\"mcpServers\": {\"vorn\": {}}}"},
      {"block comment", "{/* x */\"a\": 1}"},
      {"trailing comma", "{\"mcpServers\": {\"vorn\": {\"command\": \"/v\"}},}"},
      {"top-level array", "[{\"mcpServers\": {\"vorn\": {}}}]"},
      {"top-level text", "\"mcpServers\""},
      {"top-level number", "3"},
      {"only blanks", " \n\t"},
      {"cut short", "{\"mcpServers\": {"},
      {"not UTF-8", "{\"name\": \"\xff\"}"},
      {"number out of range", "{\"n\": 1e400}"},
      {"NaN literal", "{\"n\": NaN}"},
      {"nested too deeply", "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (MCPClient client : kClients) {
    for (const Row& row : rows) {
      SCOPED_TRACE(client.rawValue() + ": " + row.name);
      writeFile(client.configURL(), row.bytes);

      // status reports the problem through its flag and does not throw, unlike the two edits
      // below.
      MCPClientStatus status = MCPClientInstaller::status(client);
      EXPECT_TRUE(status.unreadableConfig);
      EXPECT_FALSE(status.installed);

      // install and remove have the same signature, so one loop can run both through a pointer.
      // Neither may write, so the second still meets the original bytes.
      for (auto edit : {&MCPClientInstaller::install, &MCPClientInstaller::remove}) {
        // A plain try block is used because the error's client and message are checked too.
        // Without ADD_FAILURE, an edit that returned normally would pass unnoticed.
        try {
          edit(client);
          ADD_FAILURE() << "expected InstallError";
        } catch (const MCPClientInstaller::InstallError& error) {
          EXPECT_EQ(error.client(), client);
          // rfind with position 0 can only match at the start, so a result of 0 means that the
          // message begins with this text.
          EXPECT_EQ(std::string(error.what()).rfind(client.displayName() + "'s configuration file", 0), 0u)
              << error.what();
        }
        EXPECT_EQ(readFile(client.configURL()), row.bytes);
      }
    }
  }
  // Nothing was left beside the files either.
  EXPECT_EQ(std::distance(fs::directory_iterator(MCPClient(MCPClient::claudeDesktop).configURL().parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(MCPClientInstallerTest, ConfigurationThatIsAFolderIsUnreadable) {
  fs::path file = MCPClient(MCPClient::claudeCode).configURL();
  // Creates the configuration path itself as a folder with something in it. The last check shows
  // that neither edit cleared it away.
  fs::create_directories(file / "inside");
  EXPECT_TRUE(MCPClientInstaller::status(MCPClient::claudeCode).unreadableConfig);
  EXPECT_THROW(MCPClientInstaller::install(MCPClient::claudeCode), MCPClientInstaller::InstallError);
  EXPECT_THROW(MCPClientInstaller::remove(MCPClient::claudeCode), MCPClientInstaller::InstallError);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

// Only the presence of the key counts, so even a null value means installed. The key is
// case-sensitive and must sit directly under a top-level "mcpServers" object.
TEST_F(MCPClientInstallerTest, AnyVornEntryUnderServersCountsAsInstalled) {
  struct Row {
    const char* config;
    bool installed;
  };
  const Row rows[] = {
      {R"({"mcpServers": {"vorn": {"command": "/somewhere/else"}}})", true},
      {R"({"mcpServers": {"vorn": "text"}})", true},
      {R"({"mcpServers": {"vorn": null}})", true},
      {R"({"mcpServers": {"Vorn": {}}})", false},
      {R"({"mcpServers": ["vorn"]})", false},
      {R"({"vorn": {"command": "/v"}})", false},
      {R"({"other": {"mcpServers": {"vorn": {}}}})", false},
      {"{}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    writeFile(MCPClient(MCPClient::claudeDesktop).configURL(), row.config);
    MCPClientStatus status = MCPClientInstaller::status(MCPClient::claudeDesktop);
    EXPECT_EQ(status.installed, row.installed);
    EXPECT_FALSE(status.unreadableConfig);
  }
}

TEST_F(MCPClientInstallerTest, StatusesListEveryClientInOrder) {
  // Only the second client is installed, so swapped results would fail the checks below.
  MCPClientInstaller::install(MCPClient::claudeDesktop);
  std::vector<MCPClientStatus> statuses = MCPClientInstaller::allStatuses();
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].id(), "claudeCode");
  EXPECT_FALSE(statuses[0].installed);
  EXPECT_FALSE(statuses[0].detected());
  EXPECT_EQ(statuses[1].id(), "claudeDesktop");
  EXPECT_TRUE(statuses[1].installed);
  // Installing leaves the desktop client's folder behind, which is one of its traces.
  EXPECT_EQ(statuses[1].presence, MCPClientPresence::traceOnly("~/Library/Application Support/Claude"));
}

// A regular file blocks the path where a parent folder is needed. The failure reaches the caller
// as a filesystem_error, and the blocking file is not replaced.
TEST_F(MCPClientInstallerTest, FolderThatCannotBeCreatedFailsTheInstall) {
  writeFile(process.home / "Library", "a file where a folder should be");
  EXPECT_THROW(MCPClientInstaller::install(MCPClient::claudeDesktop), fs::filesystem_error);
  EXPECT_EQ(readFile(process.home / "Library"), "a file where a folder should be");
}

// "vorn-mcp" is preferred to "VornMCP", and both are looked for in the folder of the running
// executable.
TEST_F(MCPClientInstallerTest, ExecutableIsTheFirstRunnableCandidateBesideTheApplication) {
  fs::path folder = root.path() / "Other.app/Contents/MacOS";
  struct Row {
    const char* name;
    fs::path executable;
    // Says whether a runnable "vorn-mcp" is put in the folder; capitalised does the same for
    // "VornMCP".
    bool vornMCP;
    bool capitalised;
    fs::path expected;
  };
  // With no runnable candidate the answer is still the first name, so callers may get a path at
  // which nothing exists. When the executable is unknown, the path falls back to the one under
  // /Applications.
  const Row rows[] = {
      {"both", folder / "Vorn", true, true, folder / "vorn-mcp"},
      {"only the second", folder / "Vorn", false, true, folder / "VornMCP"},
      {"neither", folder / "Vorn", false, false, folder / "vorn-mcp"},
      {"no executable at all", fs::path(), false, false, "/Applications/Vorn.app/Contents/MacOS/vorn-mcp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the programs of the previous row, which would otherwise still be found.
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (row.vornMCP) writeProgram(folder / "vorn-mcp");
    if (row.capitalised) writeProgram(folder / "VornMCP");
    process.executable = row.executable;
    EXPECT_EQ(MCPClientInstaller::executableURL(), row.expected);
  }
  // A candidate that exists but cannot be run is passed over.
  fs::remove_all(folder);
  // Mode 0644 has no execute bit, so the preferred name exists but cannot be run.
  writeProgram(folder / "vorn-mcp", 0644);
  writeProgram(folder / "VornMCP");
  process.executable = folder / "Vorn";
  EXPECT_EQ(MCPClientInstaller::executableURL(), folder / "VornMCP");
}

TEST_F(MCPClientInstallerTest, SetupPromptCarriesAValidSnippetNamingTheServer) {
  std::string prompt = MCPClientInstaller::setupPrompt();
  EXPECT_EQ(prompt.rfind("Please connect the Vorn MCP server to this client.", 0), 0u);
  EXPECT_TRUE(prompt.ends_with("show me the exact file to open and the snippet to paste."));

  // The snippet is the only part whose braces stand alone at the start of a line. start is at the
  // blank line before it, so start + 2 is the opening brace; end is at the newline before the
  // closing brace, so end + 2 is just past it. With start 50 and end 120, characters 52 to 121 are
  // taken.
  size_t start = prompt.find("\n\n{\n");
  size_t end = prompt.find("\n}\n\n", start);
  // These checks can follow both searches, since find from npos simply gives npos again, but they
  // must come before the substring is cut.
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  nlohmann::json snippet = nlohmann::json::parse(prompt.substr(start + 2, end + 2 - (start + 2)));
  EXPECT_EQ(snippet, (nlohmann::json{{"mcpServers", {{"vorn", {{"command", server().string()}}}}}}));
}

// One fixed text follows the name for every client, and an error without a client says "this
// client". The user sees this message, so a change of wording has to be made here too.
TEST(MCPClientInstallErrorTest, DescriptionNamesTheClient) {
  const std::string rest =
      "'s configuration file could not be parsed, so Vorn left it untouched. Use “Copy configuration JSON” and add "
      "the server by hand.";
  struct Row {
    std::optional<MCPClient> client;
    std::string name;
  };
  const Row rows[] = {{MCPClient::claudeCode, "Claude Code"},
                      {MCPClient::claudeDesktop, "Claude Desktop"},
                      {std::nullopt, "this client"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = MCPClientInstaller::InstallError::unreadableConfig(row.client);
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(error.what(), row.name + rest);
    EXPECT_EQ(error.client(), row.client);
  }
}

TEST(MCPClientTest, RawValuesReadBack) {
  // Loops over allCases, so a client added there is checked without a change here.
  for (MCPClient::Case value : MCPClient::allCases) {
    MCPClient client(value);
    EXPECT_EQ(MCPClient::fromRawValue(client.rawValue()), client) << client.rawValue();
    EXPECT_EQ(client.id(), client.rawValue());
  }
  // Raw values are matched with their exact case, and unknown text gives nullopt.
  EXPECT_EQ(MCPClient::fromRawValue("ClaudeCode"), std::nullopt);
  EXPECT_EQ(MCPClient::fromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace vorn
