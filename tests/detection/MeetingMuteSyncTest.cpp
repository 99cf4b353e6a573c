/*
 * Follows a mute shortcut from text to key press: the parser turns text into a key code and flags,
 * the catalog takes the shortcut from a preferences file or falls back to a default, and the gate
 * sends it to one process as a key-down and a key-up. The gate tests swap the platform services
 * for fakes, so they can set what the gate sees and read back which keys it sent. The last test
 * installs no fakes and checks what the platform's own services answer on Linux.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Engines/AudioPermissions.hpp"
#include "Engines/Detection/MeetingMuteCatalog.hpp"
#include "Engines/Detection/MeetingMuteSyncGate.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeDesktop.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Services/Prefs.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(MuteShortcutParserTest, Texts) {
  struct Row {
    std::string text;
    // No value means the text must be rejected, and the row's flags are then never looked at.
    std::optional<std::uint16_t> keyCode;
    std::uint64_t flags = 0;
  };
  // Flags are a union, so order and repeats don't matter: Command 0x100000 and Shift 0x20000 give
  // 0x120000, also when Shift is written twice. An empty piece between plus signs is skipped, but
  // one holding only a space is an error. Spaces, tabs and the wide space U+3000 are trimmed, a
  // newline is not. Exactly one non-modifier key is required. The strings built with a length keep
  // their NUL, which a plain literal would cut off.
  const Row rows[] = {
      {"Command+Shift+D", 2, 0x120000},
      {"  command + shift + d  ", 2, 0x120000},
      {"D", 2, 0},
      {"Ctrl+Opt+Fn+F5", 96, 0x8C0000},
      {"META+ESC", 53, 0x100000},
      {"ENTER", 36, 0},
      {"return", 36, 0},
      {"Shift+Command+Shift+M", 46, 0x120000},
      {"M+Cmd", 46, 0x100000},
      {"Alt+Option+Control+/", 44, 0xC0000},
      {"Command++D", 2, 0x100000},
      {"+Command+D+", 2, 0x100000},
      {"Command\u3000+\tD", 2, 0x100000},
      {"Function+Left", 123, 0x800000},
      {"Command+ +D", std::nullopt},
      {"Shift+Command", std::nullopt},
      {"Command+A+B", std::nullopt},
      {"Hyper+D", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"Command+\nD", std::nullopt},
      {"Command+Plus", std::nullopt},
      {std::string("Command+D\0", 10), std::nullopt},
      {std::string("\0", 1), std::nullopt},
      {std::string("Command+\0+D", 11), std::nullopt},
  };
  for (const Row& row : rows) {
    const auto parsed = MuteShortcutParser::parse(row.text);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(parsed.has_value(), row.keyCode.has_value()) << "[" << row.text << "]";
    if (!parsed) continue;
    EXPECT_EQ(parsed->keyCode, *row.keyCode) << row.text;
    EXPECT_EQ(parsed->flags, row.flags) << row.text;
    EXPECT_EQ(parsed->display, row.text) << "the text exactly as given";
  }
}

TEST(MuteShortcutParserTest, EveryKeyNameOfTheTable) {
  // Codes don't follow the alphabet or the digits (A is 0, Z is 6, 0 is 29, 9 is 25), so they have
  // to come from a table and can't be computed from the character.
  const std::pair<const char*, std::uint16_t> keys[] = {
      {"A", 0},   {"Z", 6},     {"0", 29},   {"9", 25},    {"SPACE", 49}, {"TAB", 48},   {"ESCAPE", 53},
      {"F1", 122}, {"F12", 111}, {"UP", 126}, {"`", 50},    {"-", 27},     {"=", 24},     {"[", 33},
      {"]", 30},  {"\\", 42},   {";", 41},   {"'", 39},    {",", 43},     {".", 47},     {"DOWN", 125}};
  for (const auto& [name, code] : keys) {
    const auto parsed = MuteShortcutParser::parse(std::string("Cmd+") + name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->keyCode, code) << name;
  }
}

// The temporary folder plays the home folder: a test writes the preferences file into it and hands
// its path to shortcut().
class MuteCatalogTest : public ::testing::Test {
 protected:
  std::filesystem::path preferences(std::string_view content) {
    return temp.write(MeetingMuteCatalog::kFeishuPreferencesPath, content);
  }
  testing::TempFolder temp;
};

TEST_F(MuteCatalogTest, TheClientsPreferencesFileNamesTheShortcutElseTheFactoryOneApplies) {
  const auto& feishu = MeetingMuteCatalog::feishu();
  EXPECT_EQ(feishu.defaultShortcut, (MuteShortcut{2, 0x120000, "Command+Shift+D"}));
  // Has to run before the first preferences() call, while the folder is still empty.
  EXPECT_EQ(feishu.shortcut(temp.path()), feishu.defaultShortcut) << "missing file";

  // The second shortcut entry shows that the lookup goes by the exact key and doesn't take
  // whichever entry it meets.
  preferences(R"({"lark":{"shortcut":{"vc_toggle_mic":{"key":"Command+Shift+M"},"other":{"key":"Cmd+K"}}}})");
  EXPECT_EQ(feishu.shortcut(temp.path()), (MuteShortcut{46, 0x120000, "Command+Shift+M"}));

  // 100,000 nested arrays could exhaust the stack of a parser that recurses without a depth limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Each document breaks at a different depth: not JSON, a wrong type along the path, a missing
  // entry, an invalid UTF-8 byte, or a key text that the shortcut parser rejects. All must end in
  // the default shortcut, not in an exception.
  const std::string hostile[] = {
      "not json",
      R"({"lark":{"shortcut":{"vc_toggle_mic":{"key":7}}}})",
      R"({"lark":{"shortcut":{"vc_toggle_mic":{"key":"Hyper+Q"}}}})",
      R"({"lark":{"shortcut":{"vc_toggle_mic":"Command+M"}}})",
      R"({"lark":{"shortcut":{}}})",
      R"([{"lark":{}}])",
      deep,
      std::string("{\"lark\":\xff}"),
      std::string(R"({"lark":{"shortcut":{"vc_toggle_mic":{"key":"Command+M)") + std::string(1, '\0') + "\"}}}}",
  };
  for (const std::string& content : hostile) {
    preferences(content);
    EXPECT_EQ(feishu.shortcut(temp.path()), feishu.defaultShortcut) << content.substr(0, 60);
  }

  // A file beyond any real preferences file is not read at all.
  std::string huge = R"({"lark":{"shortcut":{"vc_toggle_mic":{"key":"Command+Shift+M"}}},"pad":")";
  // The document stays valid JSON and names Command+Shift+M, so getting the default back shows
  // that its 17 MiB size alone ruled it out.
  huge.append(17 * 1024 * 1024, 'x');
  huge += "\"}";
  preferences(huge);
  EXPECT_EQ(feishu.shortcut(temp.path()), feishu.defaultShortcut);
}

TEST_F(MuteCatalogTest, OnlyFeishuHasAControl) {
  EXPECT_EQ(MeetingMuteCatalog::all().size(), 1u);
  EXPECT_EQ(MeetingMuteCatalog::control(MeetingSource::feishu)->source, MeetingSource::feishu);
  // Walks all enum cases, so giving another source a control makes this test fail until it is
  // updated.
  for (MeetingSource source : allCases<MeetingSource>()) {
    if (source == MeetingSource::feishu) continue;
    EXPECT_FALSE(MeetingMuteCatalog::control(source)) << rawValue(source);
  }
}

class MuteSyncGateTest : public ::testing::Test {
 protected:
  // Points the fake process's home at the temporary folder, where the gate then finds the
  // preferences file a test writes.
  MuteSyncGateTest() { process.home = temp.path(); }

  testing::TempFolder temp;
  FakeProcessInfo process;
  FakeAudioProcessList audio;
  FakeKeyEventSink keys;
  FakePrivacyService privacy;
  // The scopes come after the fakes they install. Members are destroyed in reverse order, so each
  // scope ends while its fake still exists.
  ScopedProcessInfo processScope{process};
  ScopedAudioProcessList audioScope{audio};
  ScopedKeyEventSink keyScope{keys};
  ScopedPrivacyService privacyScope{privacy};
};

TEST_F(MuteSyncGateTest, DisabledAnswersFalseToEverything) {
  const auto gate = MeetingMuteSyncGate::disabled();
  EXPECT_FALSE(gate.enabled());
  EXPECT_FALSE(gate.accessibilityGranted());
  EXPECT_FALSE(gate.post(MeetingSource::feishu));
  // A false result alone would not show that no key was sent.
  EXPECT_TRUE(keys.posts().empty());
}

TEST_F(MuteSyncGateTest, EnabledFollowsThePreferenceReadAtEveryCall) {
  auto defaults = std::make_shared<FakeUserDefaults>();
  ScopedPrefsDefaults scope(defaults);
  // The gate gets the function, not its current value, so this one gate must follow the changes
  // made below.
  const auto gate = MeetingMuteSyncGate::live(Prefs::meetingMuteSync);
  EXPECT_TRUE(gate.enabled()) << "absent";
  defaults->set("vorn.meetingMuteSync", false);
  EXPECT_FALSE(gate.enabled());
  // A string is not converted: the setting counts as absent and the answer goes back to true.
  defaults->set("vorn.meetingMuteSync", "false");
  EXPECT_TRUE(gate.enabled()) << "not a Boolean";
}

TEST_F(MuteSyncGateTest, AccessibilityIsGrantedOnlyToATrustedProcess) {
  struct Row {
    bool trusted;
    std::optional<int> preflight;
    PermissionState state;
  };
  // Trust decides first. Without it, only a preflight answer of 1 means denied; 0, 2 and no answer
  // all stay undetermined.
  const Row rows[] = {
      {true, 1, PermissionState::granted},        {false, 0, PermissionState::notDetermined},
      {false, 1, PermissionState::denied},        {false, 2, PermissionState::notDetermined},
      {false, std::nullopt, PermissionState::notDetermined},
  };
  const auto gate = MeetingMuteSyncGate::live([] { return true; });
  for (const Row& row : rows) {
    privacy.trusted = row.trusted;
    privacy.preflightAnswer = row.preflight;
    EXPECT_EQ(AudioPermissions::accessibility(), row.state) << row.trusted << " " << row.preflight.value_or(-1);
    EXPECT_EQ(gate.accessibilityGranted(), row.state == PermissionState::granted);
  }
  EXPECT_EQ(privacy.preflights().back(), "kTCCServiceAccessibility");
}

TEST_F(MuteSyncGateTest, PostPressesTheConfiguredShortcutOnTheFirstMatchingProcess) {
  FakeClock clock;
  ScopedClock clockScope(clock);
  audio.records = std::vector<AudioProcessRecord>{
      {.pid = 5, .bundleID = "com.electron.lark", .isRunning = true},            // the main app: no match
      {.pid = 7, .bundleID = "com.electron.lark.iron.helper", .isRunning = false},  // idle, first match
      {.pid = 8, .bundleID = "com.electron.lark.iron", .isRunning = true},
  };
  temp.write(MeetingMuteCatalog::kFeishuPreferencesPath,
             R"({"lark":{"shortcut":{"vc_toggle_mic":{"key":"Command+Shift+M"}}}})");

  const auto gate = MeetingMuteSyncGate::live([] { return true; });
  // Process 7 wins although it is idle and 8 is running: list order decides, not activity. Process
  // 5 shows that the bundle identifier without the "iron" part doesn't match.
  EXPECT_EQ(MeetingMuteSyncGate::targetPID(MeetingSource::feishu), 7);
  const ClockInstant start = clock.now();
  bool posted = false;
  // post() sleeps on the fake clock between key-down and key-up, so it needs its own thread while
  // this one moves the time.
  std::thread poster([&] { posted = gate.post(MeetingSource::feishu); });
  // Once the poster sleeps, its key-down has been sent and the count below can't race with it.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(keys.posts().size(), 1u) << "the key-down waits for its key-up";
  clock.advance(30ms);
  // The result is read only after the join, which makes the other thread's write visible here.
  poster.join();
  EXPECT_TRUE(posted);
  // Both events carry the same flags and go to the same process, exactly 30 ms apart on the fake
  // clock.
  const std::vector<FakeKeyEventSink::Post> expected{
      {.event = {.keyCode = 46, .keyDown = true, .flags = 0x120000}, .pid = 7, .at = start},
      {.event = {.keyCode = 46, .keyDown = false, .flags = 0x120000}, .pid = 7, .at = start + 30ms},
  };
  EXPECT_EQ(keys.posts(), expected);
}

TEST_F(MuteSyncGateTest, PostSendsNothingWhenItCannotPressWholly) {
  const auto gate = MeetingMuteSyncGate::live([] { return true; });
  audio.records = std::vector<AudioProcessRecord>{{.pid = 3, .bundleID = "us.zoom.xos", .isRunning = true}};
  EXPECT_FALSE(gate.post(MeetingSource::zoom)) << "no mute control for zoom";
  // Checked before the next post(), which does query the process list.
  EXPECT_EQ(audio.queries, 0) << "decided without looking for a process";

  EXPECT_FALSE(gate.post(MeetingSource::feishu)) << "no feishu process";
  EXPECT_EQ(MeetingMuteSyncGate::targetPID(MeetingSource::meet), std::nullopt) << "no profile";

  audio.records = std::vector<AudioProcessRecord>{{.pid = 9, .bundleID = "com.electron.lark.iron", .isRunning = true}};
  // With a process present and only the key-up failing, the key-down must be withheld too, so both
  // events have to be made before either is sent.
  keys.failKeyUp = true;
  EXPECT_FALSE(gate.post(MeetingSource::feishu));
  keys.canMakeEvents = false;
  // Calls the posting step directly with a process id, so neither the process search nor the
  // preferences file plays a part.
  EXPECT_FALSE(MeetingMuteSyncGate::postShortcut(MeetingMuteCatalog::feishu().defaultShortcut, 9));
  EXPECT_TRUE(keys.posts().empty()) << "no half press";
}

TEST(MuteSyncLinuxTest, TheLiveGateCannotPressKeysOnLinux) {
  const auto gate = MeetingMuteSyncGate::live([] { return true; });
  EXPECT_FALSE(gate.accessibilityGranted());
  EXPECT_EQ(AudioPermissions::accessibility(), PermissionState::notDetermined);
  EXPECT_FALSE(MeetingMuteSyncGate::postShortcut(MeetingMuteCatalog::feishu().defaultShortcut, 1));
}

}  // namespace
}  // namespace vorn
