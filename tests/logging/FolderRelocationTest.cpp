#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "Infra/FolderRelocation.hpp"
#include "Infra/Logging/LogConfiguration.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/VornPaths.hpp"
#include "LogTestSupport.hpp"
#include "Platform/AppFolders.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/FileIO.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Every file below `root` with its content, by relative path: what a move must keep.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = testing::readFile(entry.path());
  }
  return files;
}

// The events of a JSON-lines log file, by name, in order.
std::vector<std::string> events(const fs::path& file) {
  std::vector<std::string> names;
  for (const std::string& line : testing::readLines(file)) names.push_back(nlohmann::json::parse(line).at("event"));
  return names;
}

// A user's home laid out by an earlier build, and the application's logging pointed where
// that build's host would have pointed it.
class FolderRelocationTest : public ::testing::Test {
 protected:
  FolderRelocationTest() {
    temp.write("share/Vorn/vorn.sqlite", "the database");
    temp.write("share/Vorn/mcp/state.json", R"({"enabled":true})");
    temp.write("share/Vorn/sessions/0F1E/audio/track-mic-0000.caf", "caff");
    temp.write("state/Logs/Vorn/vorn.jsonl", R"({"event":"earlier.line"})" "\n");
    temp.write("state/Logs/DiagnosticReports/Vorn-1.ips", "{}");
    library = tree(temp / "share/Vorn");
  }
  ~FolderRelocationTest() override { VornLog::configure(LogConfiguration::defaultFor(LogHost::tests)); }

  void logLikeTheApplication(const fs::path& folder) {
    VornLog::configure(LogConfiguration{LogHost::app, true, false, folder, 1 << 20});
  }

  TempFolder temp;
  FakeStandardFolders folders = FakeStandardFolders::under(temp.path());
  ScopedStandardFolders scoped{folders};
  std::map<std::string, std::string> library;
};

TEST_F(FolderRelocationTest, MovesTheEarlierFoldersOnceAndLogsIntoTheMovedLogFolder) {
  // Until the move, the earlier folders are the ones in use: a server started now reads
  // the library where it is.
  EXPECT_EQ(VornPaths::applicationSupport(), temp / "share/Vorn");
  EXPECT_EQ(VornPaths::logsRoot(), temp / "state/Logs/Vorn");
  logLikeTheApplication(VornPaths::logsRoot());

  const auto outcomes = FolderRelocation::run();
  ASSERT_EQ(outcomes.size(), 3u);
  const char* order[] = {"logs", "library", "crashReports"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(outcomes[i].what.text(), order[i]);
    EXPECT_EQ(outcomes[i].result, FolderRelocation::Result::moved) << order[i];
  }

  EXPECT_EQ(tree(temp / "share/vorn"), library);
  EXPECT_FALSE(fs::exists(temp / "share/Vorn"));
  EXPECT_EQ(tree(temp / "state/vorn/crash-reports"), (std::map<std::string, std::string>{{"Vorn-1.ips", "{}"}}));
  EXPECT_FALSE(fs::exists(temp / "state/Logs")) << "the emptied earlier Logs folder is removed";
  EXPECT_EQ(VornPaths::applicationSupport(), temp / "share/vorn");
  EXPECT_EQ(VornPaths::logsRoot(), temp / "state/vorn/logs");

  // The log file moved with its folder, and the runtime went on writing into it.
  EXPECT_EQ(VornLog::configuration().fileSinkDirectory, temp / "state/vorn/logs");
  EXPECT_EQ(events(temp / "state/vorn/logs/vorn.jsonl"),
            (std::vector<std::string>{"earlier.line", "folders.moved", "folders.moved", "folders.moved"}));

  // Once: a later launch finds nothing to move.
  EXPECT_TRUE(FolderRelocation::run().empty());
  EXPECT_EQ(tree(temp / "share/vorn"), library);
}

TEST_F(FolderRelocationTest, AFailedMoveLeavesTheFolderInUseWhereItWasAndSaysSo) {
  logLikeTheApplication(temp / "elsewhere");
  fs::remove_all(temp / "state");
  temp.folder("share/vorn");  // an empty folder of today: taken away, not left to look like a library
  FaultyFileIO io;
  io.failRenameAt = 1;
  io.error = EXDEV;  // the two places on different file systems
  {
    ScopedFileIO scopedIO(io);
    const auto outcomes = FolderRelocation::run();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].what.text(), "library");
    EXPECT_EQ(outcomes[0].result, FolderRelocation::Result::failed);
    EXPECT_EQ(outcomes[0].error, std::error_code(EXDEV, std::generic_category()));
  }
  EXPECT_EQ(tree(temp / "share/Vorn"), library) << "nothing lost, nothing half moved";
  EXPECT_FALSE(fs::exists(temp / "share/vorn"));
  EXPECT_EQ(VornPaths::applicationSupport(), temp / "share/Vorn");
  const auto line = nlohmann::json::parse(testing::readLines(temp / "elsewhere/vorn.jsonl").at(0));
  EXPECT_EQ(line["event"], "folders.moveFailed");
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["what"], "library");
  EXPECT_EQ(line["error"], "NSPOSIXErrorDomain#18");

  // The next launch tries again.
  ASSERT_EQ(FolderRelocation::run().at(0).result, FolderRelocation::Result::moved);
  EXPECT_EQ(tree(temp / "share/vorn"), library);
  EXPECT_EQ(VornPaths::applicationSupport(), temp / "share/vorn");
}

TEST_F(FolderRelocationTest, ANewFolderThatHoldsSomethingIsNeitherReplacedNorMerged) {
  logLikeTheApplication(temp / "elsewhere");
  temp.write("share/vorn/vorn.sqlite", "a newer library");
  const auto outcomes = FolderRelocation::run();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].what.text(), "library");
  EXPECT_EQ(outcomes[1].result, FolderRelocation::Result::keptBoth);
  EXPECT_EQ(tree(temp / "share/Vorn"), library);
  EXPECT_EQ(tree(temp / "share/vorn"), (std::map<std::string, std::string>{{"vorn.sqlite", "a newer library"}}));
  EXPECT_EQ(VornPaths::applicationSupport(), temp / "share/vorn");
  EXPECT_EQ(events(temp / "elsewhere/vorn.jsonl"),
            (std::vector<std::string>{"folders.moved", "folders.earlierKept", "folders.moved"}));

  // A link of today's name to the earlier folder names one folder: nothing to move.
  fs::remove_all(temp / "share/vorn");
  fs::create_directory_symlink(temp / "share/Vorn", temp / "share/vorn");
  EXPECT_TRUE(FolderRelocation::run().empty());
  EXPECT_EQ(tree(temp / "share/Vorn"), library);
}

// The README's switch by hand, written before the first launch of this build, and a note
// the user kept there: a new folder without a library of its own.
class NewFolderWithoutLibrary : public FolderRelocationTest {
 protected:
  static constexpr const char* kNewSwitch = "{\"enabled\": true}\n";

  void layOutNewFolder() {
    temp.write("share/vorn/mcp/state.json", kNewSwitch);
    temp.write("share/vorn/notes.txt", "mine");
  }

  // The library as it must end up: the earlier one with the new folder's files, the
  // new switch in its place and the earlier one beside it.
  void expectMerged() {
    std::map<std::string, std::string> found = tree(temp / "share/vorn");
    std::vector<std::string> beside;
    for (const auto& [name, content] : found) {
      if (name.starts_with("mcp/state.json.earlier-")) beside.push_back(name);
    }
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(found[beside[0]], library.at("mcp/state.json"));
    found.erase(beside[0]);
    std::map<std::string, std::string> expected = library;
    expected["mcp/state.json"] = kNewSwitch;
    expected["notes.txt"] = "mine";
    EXPECT_EQ(found, expected);
    EXPECT_FALSE(fs::exists(temp / "share/Vorn"));
    EXPECT_EQ(VornPaths::applicationSupport(), temp / "share/vorn");
  }

  // Every file's content under both places, each once: what no step may lose or double.
  std::multiset<std::string> contents() const {
    std::multiset<std::string> all;
    for (const char* place : {"share/Vorn", "share/vorn"}) {
      if (!fs::exists(temp / place)) continue;
      for (const auto& [name, content] : tree(temp / place)) all.insert(content);
    }
    return all;
  }
};

TEST_F(NewFolderWithoutLibrary, ReceivesTheEarlierLibraryAndKeepsItsOwnFiles) {
  logLikeTheApplication(temp / "elsewhere");
  layOutNewFolder();
  const auto outcomes = FolderRelocation::run();
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[1].what.text(), "library");
  EXPECT_EQ(outcomes[1].result, FolderRelocation::Result::merged);
  EXPECT_EQ(outcomes[1].keptBeside, 1);
  expectMerged();
  EXPECT_EQ(events(temp / "elsewhere/vorn.jsonl"),
            (std::vector<std::string>{"folders.moved", "folders.merged", "folders.moved"}));
  EXPECT_TRUE(FolderRelocation::run().empty());
}

TEST_F(NewFolderWithoutLibrary, AMergeCutShortAtAnyStepLosesNothingAndTheNextLaunchFinishesIt) {
  logLikeTheApplication(temp / "elsewhere");
  fs::remove_all(temp / "state");
  layOutNewFolder();
  const std::multiset<std::string> whole = contents();
  const fs::path pristine = temp / "pristine";
  fs::copy(temp / "share", pristine, fs::copy_options::recursive);
  // Renames: the earlier switch aside, the new one in, the note in, the library whole.
  // Removals: the emptied "mcp", the emptied new folder.
  const struct {
    const char* step;
    int rename;
    int remove;
  } rows[] = {{"rename 1", 1, 0}, {"rename 2", 2, 0}, {"rename 3", 3, 0}, {"rename 4", 4, 0},
              {"remove 1", 0, 1}, {"remove 2", 0, 2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    fs::remove_all(temp / "share");
    fs::copy(pristine, temp / "share", fs::copy_options::recursive);
    FaultyFileIO io;
    io.failRenameAt = row.rename;
    io.failRemoveAt = row.remove;
    {
      ScopedFileIO scoped(io);
      const auto outcomes = FolderRelocation::run();
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].result, FolderRelocation::Result::failed);
    }
    EXPECT_EQ(contents(), whole) << "nothing lost, nothing doubled";
    FolderRelocation::run();
    expectMerged();
  }
}

TEST_F(NewFolderWithoutLibrary, ANewFolderWithADatabaseFileIsNotMerged) {
  logLikeTheApplication(temp / "elsewhere");
  layOutNewFolder();
  temp.write("share/vorn/vorn.sqlite-wal", "someone's log");
  EXPECT_EQ(FolderRelocation::run().at(1).result, FolderRelocation::Result::keptBoth);
  EXPECT_EQ(tree(temp / "share/Vorn"), library);
}

}  // namespace
}  // namespace vorn
