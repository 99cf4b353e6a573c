/*
 * Checks where the application's folders lie, first with a fake process whose home and variables
 * come from a table, then with the real environment of the test process. A base folder comes from
 * its XDG variable or from a default below the home folder, and the application's name is appended
 * to it. Sessions then lie below the data folder and logs below the state folder. The second test
 * changes variables that the whole process shares, so it puts them back before it checks anything.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Infra/VornPaths.hpp"
#include "Platform/AppFolders.hpp"
#include "LogTestSupport.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/StandardFolders.hpp"

namespace vorn {
namespace {

// A variable counts only when it holds an absolute path, and each is judged by itself: in the last
// row only the data folder moves, while the other three keep their defaults. Paths are also
// normalised, so /state/ gives /state/vorn and /x/./y/../data gives /x/data/vorn.
TEST(StandardFoldersTest, FollowTheXDGVariablesElseTheHomeFolder) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> variables;
    const char* data;
    const char* config;
    const char* state;
    const char* cache;
  };
  const Row rows[] = {
      {"defaults", {}, "/home/ada/.local/share/vorn", "/home/ada/.config/vorn", "/home/ada/.local/state/vorn",
       "/home/ada/.cache/vorn"},
      {"all set",
       {{"XDG_DATA_HOME", "/data"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_STATE_HOME", "/state/"},
        {"XDG_CACHE_HOME", "/var/tmp/c"}},
       "/data/vorn", "/cfg/vorn", "/state/vorn", "/var/tmp/c/vorn"},
      {"empty values are ignored",
       {{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_CACHE_HOME", ""}},
       "/home/ada/.local/share/vorn", "/home/ada/.config/vorn", "/home/ada/.local/state/vorn", "/home/ada/.cache/vorn"},
      {"relative values are ignored",
       {{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_STATE_HOME", "./state"}, {"XDG_CACHE_HOME", "c"}},
       "/home/ada/.local/share/vorn", "/home/ada/.config/vorn", "/home/ada/.local/state/vorn", "/home/ada/.cache/vorn"},
      {"dot components are resolved", {{"XDG_DATA_HOME", "/x/./y/../data"}}, "/x/data/vorn", "/home/ada/.config/vorn",
       "/home/ada/.local/state/vorn", "/home/ada/.cache/vorn"},
  };
  for (const Row& row : rows) {
    FakeProcessInfo process;
    process.home = "/home/ada";
    process.variables = row.variables;
    // Declared after the fake it refers to, so it is undone first at the end of each round, and
    // the next row starts from the usual process.
    ScopedProcessInfo scope(process);
    EXPECT_EQ(AppFolders::data(), row.data) << row.name;
    EXPECT_EQ(AppFolders::config(), row.config) << row.name;
    // The same answer must come from folders built for a given process as from the current ones
    // used in the other checks.
    EXPECT_EQ(AppFolders::config(*StandardFolders::of(process)), row.config) << row.name;
    EXPECT_EQ(AppFolders::state(), row.state) << row.name;
    EXPECT_EQ(AppFolders::cache(), row.cache) << row.name;
    // Nothing exists under /home/ada: the folders of today are named.
    EXPECT_EQ(VornPaths::applicationSupport(), row.data) << row.name;
    EXPECT_EQ(VornPaths::sessionsRoot(), std::filesystem::path(row.data) / "sessions") << row.name;
    EXPECT_EQ(VornPaths::logsRoot(), std::filesystem::path(row.state) / "logs") << row.name;
  }
}

TEST(StandardFoldersTest, RealProcessReadsATemporaryHomeAndCreatesNothing) {
  testing::TempFolder temp;
  const char* savedHome = std::getenv("HOME");
  const char* savedData = std::getenv("XDG_DATA_HOME");
  const char* savedState = std::getenv("XDG_STATE_HOME");
  // Copied at once, since the pointers from getenv may become stale when the environment is
  // changed below. The optionals keep an unset variable apart from an empty one.
  const std::string home = savedHome ? savedHome : "";
  const std::optional<std::string> data = savedData ? std::optional<std::string>(savedData) : std::nullopt;
  const std::optional<std::string> state = savedState ? std::optional<std::string>(savedState) : std::nullopt;

  ::setenv("HOME", temp.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_STATE_HOME", (temp / "state").c_str(), 1);
  const auto library = VornPaths::applicationSupport();
  const auto logs = VornPaths::logsRoot();
  const auto sessions = VornPaths::sessionsRoot();

  ::setenv("HOME", home.c_str(), 1);
  // Needs no else branch: the variable was unset above, so one that was missing before is missing
  // again.
  if (data) ::setenv("XDG_DATA_HOME", data->c_str(), 1);
  if (state) ::setenv("XDG_STATE_HOME", state->c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");

  EXPECT_EQ(library, temp / ".local/share/vorn");
  EXPECT_EQ(logs, temp / "state/vorn/logs");
  EXPECT_EQ(sessions, temp / ".local/share/vorn/sessions");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "asking for a folder creates nothing";
}

}  // namespace
}  // namespace vorn
