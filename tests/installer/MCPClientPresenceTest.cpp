/*
 * Checks how the installer decides whether a client is on this machine, and how it searches for a
 * program. A temporary home folder and fakes for process information and workspace make up the
 * machine, and each case adds the files or applications it needs before asking. A runnable program
 * or a known application means present; failing that, leftover files give a trace, and otherwise
 * the client is absent.
 */
#include <gtest/gtest.h>

#include <functional>

#include "Infra/MCP/MCPClientInstaller.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeWorkspace.hpp"
#include "installer/ProgramFiles.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::writeProgram;
using testing::writeFile;

// Members are public because the table's functions reach them through a reference to this class. A
// TEST_F body belongs to a derived class, which could not use protected members that way.
class MCPClientPresenceTest : public ::testing::Test {
 public:
  MCPClientPresenceTest() {
    process.home = root.path() / "home";
    fs::create_directories(process.home);
    process.variables["PATH"] = (root.path() / "bin").string();
  }

  void SetUp() override {
    // The folders searched after PATH are real system folders; a program installed there
    // on this machine would decide the outcome.
    for (const char* folder : {"/usr/local/bin/", "/opt/homebrew/bin/"}) {
      for (const char* program : {"claude", "vorn-test-tool"}) {
        // A skip in SetUp keeps the test body from running. Any further program name that a test
        // searches for has to be added to this list.
        if (fs::exists(std::string(folder) + program)) GTEST_SKIP() << folder << program << " exists";
      }
    }
  }

  testing::TempFolder root;
  FakeProcessInfo process;
  FakeWorkspace workspace;
  // Declared after the fakes so that the guards are destroyed first.
  ScopedProcessInfo scopedProcess{process};
  ScopedWorkspace scopedWorkspace{workspace};
};

TEST_F(MCPClientPresenceTest, PresenceFromProgramThenTraces) {
  struct Row {
    const char* name;
    MCPClient client;
    // Builds the row's situation on top of the clean state that the loop sets up just before.
    std::function<void(MCPClientPresenceTest&)> arrange;
    MCPClientPresence expected;
  };
  // Relative, so that it is joined to whatever home is when the row runs.
  const fs::path desktopFolder = "Library/Application Support/Claude";
  // Each client has its own evidence: the command-line program counts only for claudeCode, the
  // application only for claudeDesktop. A trace names one fixed path per client, so the folder
  // .claude alone is still reported as ~/.claude.json.
  const Row rows[] = {
      {"code: nothing", MCPClient::claudeCode, [](auto&) {}, MCPClientPresence::absent()},
      {"code: program on PATH", MCPClient::claudeCode,
       [](auto& t) { writeProgram(t.root.path() / "bin/claude"); }, MCPClientPresence::present()},
      {"code: program only in ~/.bun/bin", MCPClient::claudeCode,
       [](auto& t) { writeProgram(t.process.home / ".bun/bin/claude"); }, MCPClientPresence::present()},
      {"code: program with PATH unset", MCPClient::claudeCode,
       [](auto& t) {
         // Without PATH the search must still go on to the usual folders under home.
         t.process.variables.erase("PATH");
         writeProgram(t.process.home / ".local/bin/claude");
       },
       MCPClientPresence::present()},
      {"code: file on PATH that cannot be run", MCPClient::claudeCode,
       [](auto& t) { writeProgram(t.root.path() / "bin/claude", 0644); }, MCPClientPresence::absent()},
      {"code: folder named like the program", MCPClient::claudeCode,
       [](auto& t) { fs::create_directories(t.root.path() / "bin/claude"); }, MCPClientPresence::absent()},
      {"code: only the folder .claude", MCPClient::claudeCode,
       [](auto& t) { fs::create_directories(t.process.home / ".claude"); },
       MCPClientPresence::traceOnly("~/.claude.json")},
      {"code: only the file .claude.json", MCPClient::claudeCode,
       [](auto& t) { writeFile(t.process.home / ".claude.json", "{}"); },
       MCPClientPresence::traceOnly("~/.claude.json")},
      {"code: home written with a trailing slash", MCPClient::claudeCode,
       [](auto& t) {
         fs::create_directories(t.process.home / ".claude");
         // The home prefix must still be shortened to "~", even though home now ends in a
         // separator.
         t.process.home += "/";
       },
       MCPClientPresence::traceOnly("~/.claude.json")},
      {"code: desktop application does not count", MCPClient::claudeCode,
       [](auto& t) { t.workspace.applications["com.anthropic.claudefordesktop"] = "/Applications/Claude.app"; },
       MCPClientPresence::absent()},
      {"desktop: nothing", MCPClient::claudeDesktop, [](auto&) {}, MCPClientPresence::absent()},
      {"desktop: application installed", MCPClient::claudeDesktop,
       [](auto& t) { t.workspace.applications["com.anthropic.claudefordesktop"] = "/Applications/Claude.app"; },
       MCPClientPresence::present()},
      {"desktop: only its support folder", MCPClient::claudeDesktop,
       [&](auto& t) { fs::create_directories(t.process.home / desktopFolder); },
       MCPClientPresence::traceOnly("~/Library/Application Support/Claude")},
      {"desktop: command-line program does not count", MCPClient::claudeDesktop,
       [](auto& t) { writeProgram(t.root.path() / "bin/claude"); }, MCPClientPresence::absent()},
  };
  // A copy, because one row changes process.home and the loop needs the original value to restore
  // it.
  const fs::path home = process.home;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Deletes the temporary folder itself; creating home again brings it back as the parent.
    // Everything a row can change is reset here, including the PATH that one row erases, so the
    // order of the rows does not matter.
    fs::remove_all(root.path());
    fs::create_directories(home);
    process.home = home;
    process.variables["PATH"] = (root.path() / "bin").string();
    workspace.applications.clear();

    row.arrange(*this);
    MCPClientPresence presence = MCPClientInstaller::presence(row.client);
    EXPECT_EQ(presence, row.expected) << "trace: " << presence.tracePath().value_or("(none)");
    // A trace alone counts as detected; only absent does not.
    EXPECT_EQ(presence.isDetected(), row.expected != MCPClientPresence::absent());
  }
}

// Programs are added from the last place searched to the first, so each new one must win over all
// those before it. Read backwards, the steps give the order: PATH entries from left to right, then
// .local/bin, .bun/bin and .npm-global/bin under home.
TEST_F(MCPClientPresenceTest, WhichSearchesPathInOrderThenTheUsualFolders) {
  fs::path a = root.path() / "a", b = root.path() / "b";
  // With folders /t/a and /t/b this is ":/t/a::/t/b:", which has an empty entry at the start, in
  // the middle and at the end. None of them may stop the search or produce a match.
  process.variables["PATH"] = ":" + a.string() + "::" + b.string() + ":";
  EXPECT_EQ(MCPClientInstaller::which("vorn-test-tool"), std::nullopt);

  writeProgram(process.home / ".npm-global/bin/vorn-test-tool");
  EXPECT_EQ(MCPClientInstaller::which("vorn-test-tool"), process.home / ".npm-global/bin/vorn-test-tool");
  writeProgram(process.home / ".bun/bin/vorn-test-tool");
  EXPECT_EQ(MCPClientInstaller::which("vorn-test-tool"), process.home / ".bun/bin/vorn-test-tool");
  writeProgram(process.home / ".local/bin/vorn-test-tool");
  EXPECT_EQ(MCPClientInstaller::which("vorn-test-tool"), process.home / ".local/bin/vorn-test-tool");
  // b is the later PATH entry, yet it already beats every folder under home.
  writeProgram(b / "vorn-test-tool");
  EXPECT_EQ(MCPClientInstaller::which("vorn-test-tool"), b / "vorn-test-tool");
  writeProgram(a / "vorn-test-tool");
  EXPECT_EQ(MCPClientInstaller::which("vorn-test-tool"), a / "vorn-test-tool");
}

}  // namespace
}  // namespace vorn
