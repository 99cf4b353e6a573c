#include <gtest/gtest.h>

#include <cstdlib>

#include "Infra/VornPaths.hpp"
#include "LogTestSupport.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/StandardFolders.hpp"

namespace vorn {
namespace {

TEST(StandardFoldersTest, FollowTheXDGVariablesElseTheHomeFolder) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> variables;
    const char* applicationSupport;
    const char* logs;
  };
  const Row rows[] = {
      {"defaults", {}, "/home/ada/.local/share/Vorn", "/home/ada/.local/state/Logs/Vorn"},
      {"both set", {{"XDG_DATA_HOME", "/data"}, {"XDG_STATE_HOME", "/state/"}}, "/data/Vorn", "/state/Logs/Vorn"},
      {"empty values are ignored", {{"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}}, "/home/ada/.local/share/Vorn",
       "/home/ada/.local/state/Logs/Vorn"},
      {"relative values are ignored", {{"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "./state"}},
       "/home/ada/.local/share/Vorn", "/home/ada/.local/state/Logs/Vorn"},
      {"dot components are resolved", {{"XDG_DATA_HOME", "/x/./y/../data"}}, "/x/data/Vorn",
       "/home/ada/.local/state/Logs/Vorn"},
  };
  for (const Row& row : rows) {
    FakeProcessInfo process;
    process.home = "/home/ada";
    process.variables = row.variables;
    ScopedProcessInfo scope(process);
    EXPECT_EQ(VornPaths::applicationSupport(), row.applicationSupport) << row.name;
    EXPECT_EQ(VornPaths::sessionsRoot(), std::filesystem::path(row.applicationSupport) / "sessions") << row.name;
    EXPECT_EQ(VornPaths::logsRoot(), row.logs) << row.name;
  }
}

TEST(StandardFoldersTest, RealProcessReadsATemporaryHomeAndCreatesNothing) {
  testing::TempFolder temp;
  const char* savedHome = std::getenv("HOME");
  const char* savedData = std::getenv("XDG_DATA_HOME");
  const char* savedState = std::getenv("XDG_STATE_HOME");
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
  if (data) ::setenv("XDG_DATA_HOME", data->c_str(), 1);
  if (state) ::setenv("XDG_STATE_HOME", state->c_str(), 1);
  else ::unsetenv("XDG_STATE_HOME");

  EXPECT_EQ(library, temp / ".local/share/Vorn");
  EXPECT_EQ(logs, temp / "state/Logs/Vorn");
  EXPECT_EQ(sessions, temp / ".local/share/Vorn/sessions");
  EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "asking for a folder creates nothing";
}

}  // namespace
}  // namespace vorn
