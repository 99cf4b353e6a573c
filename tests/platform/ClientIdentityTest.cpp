#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include "Platform/Linux/ClientIdentity.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using testing::TempFolder;

// A stand-in /proc: one folder per pid with the files the resolver reads.
class FakeProc {
 public:
  void flatpak(std::int32_t pid, std::string_view info) { root_.write(dir(pid) / "root" / ".flatpak-info", info); }
  void exe(std::int32_t pid, const std::string& target) {
    root_.folder(dir(pid));
    std::filesystem::create_symlink(target, root_ / dir(pid) / "exe");
  }
  void cmdline(std::int32_t pid, std::string_view content) { root_.write(dir(pid) / "cmdline", content); }
  void comm(std::int32_t pid, std::string_view content) { root_.write(dir(pid) / "comm", content); }
  const std::filesystem::path& path() const { return root_.path(); }

 private:
  static std::filesystem::path dir(std::int32_t pid) { return std::to_string(pid); }
  TempFolder root_;
};

TEST(ClientIdentityTest, TheTableMapsLinuxNamesAndKeepsOthers) {
  struct Row {
    const char* name;
    const char* identifier;
  };
  const Row rows[] = {
      {"zoom", "us.zoom.xos"},
      {"us.zoom.Zoom", "us.zoom.xos"},
      {"slack", "com.tinyspeck.slackmacgap"},
      {"com.slack.Slack", "com.tinyspeck.slackmacgap"},
      {"chrome", "com.google.Chrome"},
      {"teams-for-linux", "com.microsoft.teams2"},
      {"feishu", "com.electron.lark.iron"},
      {"wemeetapp", "com.tencent.meeting"},
      {"com.alibabainc.dingtalk", "5ZSL2CJU2T.com.dingtalk.meeting"},
      {"msedge", "com.microsoft.edgemac"},
      {"chromium", "chromium"},
      {"Zoom", "Zoom"},
      {"pacat", "pacat"},
  };
  for (const Row& row : rows) EXPECT_EQ(ClientIdentity::mapped(row.name), row.identifier) << row.name;

  // A name may stand as a Flatpak id and an executable, but always for one client.
  std::map<std::string_view, std::string_view> names;
  for (const auto& mapping : ClientIdentity::table()) {
    const auto [it, added] = names.emplace(mapping.linuxName, mapping.identifier);
    EXPECT_EQ(it->second, mapping.identifier) << mapping.linuxName;
    EXPECT_FALSE(mapping.identifier.empty());
    EXPECT_FALSE(mapping.client.empty());
  }
}

TEST(ClientIdentityTest, StreamsResolveByTheirIdThenFlatpakThenBinary) {
  FakeProc proc;
  proc.flatpak(100, "[Application]\nname=us.zoom.Zoom\nruntime=runtime/org.freedesktop.Platform\n\n[Instance]\nname=x\n");
  proc.flatpak(101, "[Instance]\nname=not.the.app\n[Application]\n  name = com.slack.Slack  \n");
  proc.flatpak(102, "[Runtime]\nname=org.gnome.Platform\n");
  proc.flatpak(103, std::string(200000, 'x'));
  using Stream = ClientIdentity::StreamIdentity;
  struct Row {
    const char* row;
    Stream stream;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"own application id wins, unmapped", {"com.electron.lark.iron.helper", 100, "zoom"}, "com.electron.lark.iron.helper"},
      {"empty id: the Flatpak id, mapped", {"", 100, "zoom"}, "us.zoom.xos"},
      {"Flatpak id with blanks, other groups ignored", {std::nullopt, 101, "slack"}, "com.tinyspeck.slackmacgap"},
      {"a Flatpak file without an application", {std::nullopt, 102, "zoom"}, "us.zoom.xos"},
      {"a Flatpak file of junk", {std::nullopt, 103, "slack"}, "com.tinyspeck.slackmacgap"},
      {"no Flatpak: the binary, mapped", {std::nullopt, 200, "zoom"}, "us.zoom.xos"},
      {"unknown binary kept", {std::nullopt, 200, "pacat"}, "pacat"},
      {"no pid", {std::nullopt, std::nullopt, "chrome"}, "com.google.Chrome"},
      {"nothing to go by", {std::nullopt, 200, ""}, std::nullopt},
      {"nothing at all", {}, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ClientIdentity::resolve(row.stream, proc.path()), row.expected) << row.row;
}

// What an inhibitor's holder calls itself: a program path, a desktop-file id, a Flatpak
// id or a bare name. Only the table turns a name into an identifier.
TEST(ClientIdentityTest, ApplicationNamesGiveAnIdentifierOnlyThroughTheTable) {
  struct Row {
    const char* name;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"/usr/bin/google-chrome-stable", "com.google.Chrome"},
      {"/opt/google/chrome/chrome", "com.google.Chrome"},
      {"google-chrome.desktop", "com.google.Chrome"},
      {"com.google.Chrome", "com.google.Chrome"},
      {"us.zoom.Zoom", "us.zoom.xos"},
      {"/usr/lib/slack/slack", "com.tinyspeck.slackmacgap"},
      {" teams-for-linux ", "com.microsoft.teams2"},
      {"Google Chrome", std::nullopt},
      {"firefox", std::nullopt},
      {"/usr/bin/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ClientIdentity::applicationIdentifier(row.name), row.expected) << row.name;
}

TEST(ClientIdentityTest, TheRuleThatNamedAStreamIsKept) {
  FakeProc proc;
  proc.flatpak(100, "[Application]\nname=us.zoom.Zoom\n");
  using Stream = ClientIdentity::StreamIdentity;
  using Rule = ClientIdentity::Resolution::Rule;
  struct Row {
    Stream stream;
    ClientIdentity::Resolution expected;
  };
  const Row rows[] = {
      {{"com.electron.lark.iron.helper", 100, "zoom"},
       {"com.electron.lark.iron.helper", Rule::applicationID, "com.electron.lark.iron.helper", ""}},
      {{std::nullopt, 100, "slack"}, {"us.zoom.xos", Rule::flatpakID, "us.zoom.Zoom", "Zoom"}},
      {{std::nullopt, 200, "chrome"}, {"com.google.Chrome", Rule::binary, "chrome", "Google Chrome"}},
      {{std::nullopt, 200, "pacat"}, {"pacat", Rule::binary, "pacat", ""}},
  };
  for (const Row& row : rows) EXPECT_EQ(ClientIdentity::explain(row.stream, proc.path()), row.expected) << row.expected.linuxName;
  EXPECT_EQ(ClientIdentity::explain({}, proc.path()), std::nullopt);
}

TEST(ClientIdentityTest, ProcessesResolveByFlatpakThenExecutable) {
  FakeProc proc;
  proc.flatpak(10, "[Application]\nname=com.google.Chrome\n");
  proc.exe(10, "/app/extra/chrome");
  proc.exe(11, "/opt/zoom/zoom");
  proc.exe(12, "/usr/bin/slack (deleted)");
  proc.cmdline(13, std::string("/opt/google/chrome/chrome\0--type=renderer\0", 42));
  proc.comm(14, "wemeetapp\n");
  proc.cmdline(15, std::string("\0", 1));
  proc.comm(15, "kworker/0:1\n");
  struct Row {
    std::int32_t pid;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {10, "com.google.Chrome"},  {11, "us.zoom.xos"},         {12, "com.tinyspeck.slackmacgap"},
      {13, "com.google.Chrome"},  {14, "com.tencent.meeting"}, {15, "kworker/0:1"},
      {16, std::nullopt},         {0, std::nullopt},           {-5, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(ClientIdentity::resolveProcess(row.pid, proc.path()), row.expected) << row.pid;
}

TEST(ClientIdentityTest, TheRealProcReadsThisProcess) {
  const auto name = ClientIdentity::executableName(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "PlatformPackageTests");
  EXPECT_EQ(ClientIdentity::flatpakApplicationID(static_cast<std::int32_t>(::getpid())), std::nullopt);
}

}  // namespace
}  // namespace vorn
