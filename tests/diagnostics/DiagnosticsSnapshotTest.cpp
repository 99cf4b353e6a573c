/*
 * Checks what a diagnostics snapshot gathers and how it is written: the settings summary, the app
 * and system parts, the JSON document and the list of installed model packs. Each test builds its
 * input from fakes or a temporary folder, calls one static function of the code under test and
 * compares the result with fixed text. Many tests walk a table of rows, with the row's input
 * streamed into the failure message. Scoped objects stand in for process-wide services where a
 * function takes no argument for them, so they have to stay alive across the call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Diagnostics/DiagnosticsSnapshot.hpp"
#include "Diagnostics/ModelPackInventory.hpp"
#include "Diagnostics/SettingsSummary.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/Storage/StorageStats.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "Models/ProviderProfile.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeMainBundle.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Labels whose value is reported as "true", "false" or "default". With the five text labels, the
// three aiProvider entries and logFileSink they make up the 21 labels of a summary, so a new
// setting changes this list and the count checked below.
const char* const kSwitchLabels[] = {"notifications",  "keepInMenuBar", "showMenuBarIcon",      "autoStopOnLeave",
                                     "meetingMuteSync", "muteMicOnMeetingStart", "echoCancel", "levelGate",
                                     "autoSummary",    "showFloatBar",  "liveCaptions",         "onboardingCompleted"};
// Labels reported as the stored text itself, or "default" when nothing usable as text is stored.
const char* const kTextLabels[] = {"downloadSource", "transcriptionLanguage", "summaryLanguage", "uiLanguage",
                                   "exportFormat"};

// The log runtime's configuration with the file sink switched as given, for one scope.
class ScopedFileSink {
 public:
  // The running configuration is copied first and only two fields of the copy are changed, so
  // other log settings stay as they were. The sink's directory lies inside the temporary folder,
  // which keeps log files out of the real location while the sink is on.
  explicit ScopedFileSink(bool on) : saved_(VornLog::configuration()) {
    LogConfiguration configuration = saved_;
    configuration.fileSink = on;
    configuration.fileSinkDirectory = temp_ / "logs";
    VornLog::configure(configuration);
  }
  // The destructor body runs before the members are destroyed, so the log runtime is given its old
  // configuration back before the temporary folder object goes away.
  ~ScopedFileSink() { VornLog::configure(saved_); }

 private:
  TempFolder temp_;
  LogConfiguration saved_;
};

// The id must be a parseable UUID, because the parse result is dereferenced unchecked. Name, kind
// and URL are the same for each profile, so the tests tell profiles apart by id and model alone.
ProviderProfile profile(const char* id, const char* model) {
  return ProviderProfile{*UUID::parse(id), "Work", ProviderProtocolKind::openAIChat, "https://api.example.com/v1", model};
}

// Stores the JSON text as data under the profile key, the form the summary reads; a JSON value put
// there with set() counts as no profiles.
void storeProfiles(FakeUserDefaults& defaults, const std::string& json) {
  defaults.setData("vorn.providerProfiles", json);
}

TEST(SettingsSummary, AnEmptyStoreGivesTheTwentyOneLabelsAtTheirFixedTexts) {
  // The defaults store is empty both times, yet logFileSink has to follow the loop variable: that
  // label comes from the log runtime's configuration and not from the store.
  for (bool fileSink : {false, true}) {
    ScopedFileSink sink(fileSink);
    FakeUserDefaults defaults;
    const std::map<std::string, std::string> summary = SettingsSummary::capture(defaults);

    std::map<std::string, std::string> expected;
    for (const char* label : kSwitchLabels) expected[label] = "default";
    for (const char* label : kTextLabels) expected[label] = "default";
    expected["aiProvider.profileCount"] = "0";
    expected["aiProvider.kind"] = "none";
    expected["aiProvider.model"] = "none";
    expected["logFileSink"] = fileSink ? "true" : "false";
    // Comparing whole maps catches an extra label as well as a missing or wrong one.
    EXPECT_EQ(summary, expected);
    EXPECT_EQ(summary.size(), 21u);
  }
}

// Stores one JSON value under two switch keys and two text keys and reads it both ways. A switch
// accepts booleans and numbers equal to 0 or 1, so 1.0 is "true" while 2 and the string "false"
// are "default". A text accepts strings and numbers but no booleans, and whole floating-point
// numbers lose their fraction: 1.0 becomes "1", 1.5 stays "1.5".
TEST(SettingsSummary, SwitchesAndTextsReadWhatIsStoredNotWhatItMeans) {
  struct Row {
    nlohmann::json stored;
    const char* asSwitch;
    const char* asText;
  };
  // The last number is the largest 64-bit unsigned value, which must come out digit for digit
  // rather than rounded or negative. An empty string is kept as empty text and is not taken for an
  // unset value.
  const Row rows[] = {
      {true, "true", "default"},       {false, "false", "default"},   {1, "true", "1"},
      {0, "false", "0"},               {1.0, "true", "1"},            {0.0, "false", "0"},
      {2, "default", "2"},             {-3, "default", "-3"},         {1.5, "default", "1.5"},
      {"false", "default", "false"},   {"", "default", ""},           {"中文", "default", "中文"},
      {nlohmann::json::array(), "default", "default"},                {nlohmann::json::object(), "default", "default"},
      {nullptr, "default", "default"}, {18446744073709551615u, "default", "18446744073709551615"},
  };
  for (const Row& row : rows) {
    FakeUserDefaults defaults;
    defaults.set("vorn.echoCancel", row.stored);
    defaults.set("vorn.onboardingCompleted", row.stored);
    defaults.set("vorn.exportFormat", row.stored);
    defaults.set("vorn.uiLanguage", row.stored);
    const auto summary = SettingsSummary::capture(defaults);
    EXPECT_EQ(summary.at("echoCancel"), row.asSwitch) << row.stored.dump();
    EXPECT_EQ(summary.at("onboardingCompleted"), row.asSwitch) << row.stored.dump();
    EXPECT_EQ(summary.at("exportFormat"), row.asText) << row.stored.dump();
    EXPECT_EQ(summary.at("uiLanguage"), row.asText) << row.stored.dump();
    // A key that was never stored stays "default", whatever its neighbours hold.
    EXPECT_EQ(summary.at("levelGate"), "default");
  }
}

// The default id picks the profile only when it is a string that names a stored one. An unknown
// id, text that is no UUID, a number or no id at all falls back to the first profile, here
// "gpt-a". The count is that of the whole list in each case.
TEST(SettingsSummary, ReportsTheDefaultProfileElseTheFirst) {
  const char* first = "11111111-1111-1111-1111-111111111111";
  const char* second = "22222222-2222-2222-2222-222222222222";
  const std::string two = encodeJSON(std::vector<ProviderProfile>{profile(first, "gpt-a"), profile(second, "gpt-b")});
  struct Row {
    std::string profiles;
    std::optional<nlohmann::json> defaultID;
    const char* count;
    const char* kind;
    const char* model;
  };
  // A profile with an empty model reports the empty text; "none" is kept for the case where no
  // profile could be read.
  const Row rows[] = {
      {two, nlohmann::json(second), "2", "openai-chat", "gpt-b"},
      {two, nlohmann::json("22222222-2222-2222-2222-222222222222"), "2", "openai-chat", "gpt-b"},
      {two, nlohmann::json("33333333-3333-3333-3333-333333333333"), "2", "openai-chat", "gpt-a"},
      {two, nlohmann::json("not a uuid"), "2", "openai-chat", "gpt-a"},
      {two, nlohmann::json(2), "2", "openai-chat", "gpt-a"},
      {two, std::nullopt, "2", "openai-chat", "gpt-a"},
      {encodeJSON(std::vector<ProviderProfile>{profile(first, "")}), std::nullopt, "1", "openai-chat", ""},
      {"[]", std::nullopt, "0", "none", "none"},
      // One element without its model spoils the list.
      {R"([{"id":"11111111-1111-1111-1111-111111111111","name":"a","kind":"openai-chat","baseURL":"u"}])",
       nlohmann::json(first), "0", "none", "none"},
      {"not json", std::nullopt, "0", "none", "none"},
  };
  for (const Row& row : rows) {
    FakeUserDefaults defaults;
    storeProfiles(defaults, row.profiles);
    // Rows without an id leave the key unset, which is a different case from storing a null or
    // malformed value.
    if (row.defaultID) defaults.set("vorn.defaultProviderID", *row.defaultID);
    const auto summary = SettingsSummary::capture(defaults);
    const std::string where = row.profiles + " / " + (row.defaultID ? row.defaultID->dump() : "none");
    EXPECT_EQ(summary.at("aiProvider.profileCount"), row.count) << where;
    EXPECT_EQ(summary.at("aiProvider.kind"), row.kind) << where;
    EXPECT_EQ(summary.at("aiProvider.model"), row.model) << where;
  }

  // Profiles stored as a plain JSON array, not as data, are not the summary store's form.
  FakeUserDefaults plain;
  plain.set("vorn.providerProfiles", nlohmann::json::parse(two));
  // The same two profiles count as "2" when stored through storeProfiles, so only the form of
  // storage makes the difference here.
  EXPECT_EQ(SettingsSummary::capture(plain).at("aiProvider.profileCount"), "0");
}

TEST(DiagnosticsSnapshot, TheAppPartFallsBackWhereTheBundleSaysNothing) {
  FakeLocale locale("zh_Hans_CN");
  // currentApp takes only the bundle, so the locale reaches it through this scope. The fake is
  // declared first and therefore outlives the scope that refers to it.
  ScopedLocale localeScope(locale);

  FakeMainBundle bare;
  EXPECT_EQ(DiagnosticsSnapshot::currentApp(bare),
            (DiagnosticsSnapshot::AppInfo{std::string(VornLog::applicationBundleIdentifier), "unknown", "unknown",
                                          "release", "zh_Hans_CN"}));

  FakeMainBundle described;
  described.identifier = "com.example.Vorn";
  // The build is stored as the number 77, not as a string, so it is reported as "unknown" while
  // the version beside it is read normally.
  described.info = nlohmann::json{{"CFBundleShortVersionString", "1.4.2"}, {"CFBundleVersion", 77}};
  EXPECT_EQ(DiagnosticsSnapshot::currentApp(described),
            (DiagnosticsSnapshot::AppInfo{"com.example.Vorn", "1.4.2", "unknown", "release", "zh_Hans_CN"}));

  described.info = nlohmann::json::array();  // not a dictionary: none
  EXPECT_EQ(DiagnosticsSnapshot::currentApp(described).version, "unknown");
}

// Kernel release, model and machine come from three kernel variables, the rest from the process
// service. The uptime is cut to whole seconds and not rounded: 86400.99 gives 86400.
TEST(DiagnosticsSnapshot, TheSystemPartReadsTheProcessServiceAndKernelVariables) {
  FakeProcessInfo process;
  process.osVersion = "Debian GNU/Linux 12 (bookworm)";
  process.memory = 17179869184;
  process.processors = 12;
  process.uptime = 86400.99;
  process.kernel = {{"kern.osrelease", "6.1.0-18-amd64"}, {"hw.machine", "x86_64"}, {"hw.model", "ThinkPad X1"}};
  EXPECT_EQ(DiagnosticsSnapshot::currentSystem(process),
            (DiagnosticsSnapshot::SystemInfo{"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "ThinkPad X1", "x86_64",
                                             17179869184, 12, 86400}));

  // Values that do not fit the signed 64-bit fields: the memory size is capped at INT64_MAX, where
  // a plain cast would give -1, and an uptime that is not a number becomes 0. Cleared kernel
  // variables each fall back to "unknown".
  process.memory = UINT64_MAX;
  process.uptime = std::numeric_limits<double>::quiet_NaN();
  process.kernel.clear();
  const DiagnosticsSnapshot::SystemInfo bare = DiagnosticsSnapshot::currentSystem(process);
  EXPECT_EQ(bare.physicalMemoryBytes, INT64_MAX);
  EXPECT_EQ(bare.uptimeSeconds, 0);
  EXPECT_EQ(bare.kernel, "unknown");
  EXPECT_EQ(bare.model, "unknown");
  EXPECT_EQ(bare.architecture, "unknown");
}

TEST(DiagnosticsSnapshot, AKernelVariableIsItsTextBeforeTheFirstZeroByte) {
  struct Row {
    std::optional<std::string> bytes;
    const char* text;
  };
  // A missing variable and one with no bytes both read "unknown", but a leading zero byte gives an
  // empty text. Explicit lengths keep the bytes after the zero, which a plain C string would drop.
  // The last literal is split so that the digits 14 are not taken into the hex escape; its byte
  // 0xFF is not valid UTF-8 and turns into U+FFFD, the bytes EF BF BD.
  const Row rows[] = {
      {std::nullopt, "unknown"},
      {std::string(), "unknown"},
      {std::string("arm64\0junk", 10), "arm64"},
      {std::string("\0x", 2), ""},
      {std::string("Mac\xff" "14,2"), "Mac\xEF\xBF\xBD" "14,2"},
  };
  for (const Row& row : rows) {
    FakeProcessInfo process;
    process.kernel.clear();
    if (row.bytes) process.kernel["hw.model"] = *row.bytes;
    // sysctlString is given only a variable name, so the fake has to be put in place of the
    // process service for the call.
    ScopedProcessInfo scope(process);
    EXPECT_EQ(DiagnosticsSnapshot::sysctlString("hw.model"), row.text) << row.text;
    EXPECT_EQ(DiagnosticsSnapshot::sysctlString("hw.nosuch"), "unknown");
  }
}

// Sample shared by the document tests. It holds slashes in a setting and in paths, settings listed
// out of key order, and a memory size beyond 32 bits, so that escaping, sorting and number width
// each have something to show.
DiagnosticsSnapshot sampleSnapshot() {
  return DiagnosticsSnapshot{
      .generatedAt = "2025-03-07T09:05:03.000Z",
      .app = {"app.vorn.Vorn", "0.1.0", "42", "release", "en_US"},
      .system = {"Debian GNU/Linux 12 (bookworm)", "6.1.0", "unknown", "x86_64", 17179869184, 8, 1234},
      .modelPacks = {{"en-parakeet", "1.0", 3, 123456789}, {"zh-qwen3", "unknown", 0, 0}},
      .settings = {{"logFileSink", "true"}, {"aiProvider.model", "gpt/4"}, {"echoCancel", "default"}},
      .contents = {"crashes/retired-Vorn-1.ips", "logs/vorn.jsonl", "unified-log.jsonl"},
      .skipped = {"logs/vorn.1.jsonl: unreadable"},
  };
}

TEST(DiagnosticsSnapshot, ItsDocumentIsIndentedWithSortedKeysAndPlainSlashes) {
  const std::string document = sampleSnapshot().jsonData();

  // The line break and exactly two spaces tie each pattern to the top level, since nested keys are
  // indented further. The array is in the expected alphabetical order.
  const char* const topLevel[] = {"\n  \"app\" :",      "\n  \"contents\" :", "\n  \"generatedAt\" :",
                                  "\n  \"modelPacks\" :", "\n  \"settings\" :", "\n  \"skipped\" :",
                                  "\n  \"system\" :"};
  // Zero works as the starting point because the opening brace comes before the first key, which
  // puts even that match at position 1 or later.
  std::size_t previous = 0;
  for (const char* key : topLevel) {
    const std::size_t at = document.find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, previous) << key;
    previous = at;
  }
  EXPECT_NE(document.find("\"logs/vorn.jsonl\""), std::string::npos);
  EXPECT_NE(document.find("\"gpt/4\""), std::string::npos);
  // JSON also allows a slash to be written with a backslash before it; the document must not use
  // that form.
  EXPECT_EQ(document.find("\\/"), std::string::npos);
  EXPECT_NE(document.find("\"physicalMemoryBytes\" : 17179869184"), std::string::npos);
  // Nested members sorted too.
  EXPECT_LT(document.find("\"aiProvider.model\""), document.find("\"echoCancel\""));
  EXPECT_LT(document.find("\"bytesOnDisk\""), document.find("\"files\""));
  EXPECT_LT(document.find("\"architecture\""), document.find("\"uptimeSeconds\""));

  // Decoding must give back an equal snapshot, so writing loses no field.
  EXPECT_EQ(decodeJSON<DiagnosticsSnapshot>(document), sampleSnapshot());
}

TEST(DiagnosticsSnapshot, EmptyListsAndMapsAreWrittenAndEveryKeyIsRequired) {
  DiagnosticsSnapshot empty;
  const std::string document = empty.jsonData();
  EXPECT_NE(document.find("\"contents\" : []"), std::string::npos);
  EXPECT_NE(document.find("\"settings\" : {}"), std::string::npos);
  EXPECT_EQ(decodeJSON<DiagnosticsSnapshot>(document), empty);

  // Covers whole sections, a list and members inside a section. The document is parsed afresh for
  // each path, so exactly one key is absent at a time and the error can be put down to it.
  for (const char* path : {"/app", "/system", "/skipped", "/app/locale", "/system/uptimeSeconds"}) {
    nlohmann::json missing = nlohmann::json::parse(sampleSnapshot().jsonData());
    const nlohmann::json::json_pointer pointer(path);
    // The parent pointer selects the object that holds the key: for "/app/locale" it is "/app" and
    // "locale" is erased; for "/app" it is the document itself.
    missing[pointer.parent_pointer()].erase(pointer.back());
    EXPECT_THROW(decodeJSON<DiagnosticsSnapshot>(missing.dump()), JSONDecodingError) << path;
  }
}

// A pack folder with a manifest naming `files` files of 100 bytes each.
void pack(const TempFolder& root, const std::string& folder, const std::string& name, const std::string& version,
          int files) {
  ModelPackageManifest manifest{name, version, {}};
  for (int i = 0; i < files; ++i) {
    const std::string file = "f" + std::to_string(i) + ".bin";
    root.write(folder + "/" + file, std::string(100, 'x'));
    // The recorded size equals the 100 bytes written above; change both together so the manifest
    // keeps describing its folder.
    manifest.files.push_back({file, 100, std::string(64, '0')});
  }
  root.write(folder + "/manifest.json", encodeJSON(manifest));
}

// A pack takes its name and version from its manifest, and the list is sorted by that name. A
// folder whose manifest is unreadable or absent is still listed, under the folder's name with
// version "unknown".
TEST(ModelPackInventory, ListsPackFoldersByTheirManifestNames) {
  TempFolder root;
  pack(root, "zz-folder", "aa-pack", "2.0", 2);  // last by folder, first by name
  pack(root, "en-parakeet", "en-parakeet", "1.1", 1);
  pack(root, ".hidden", "hidden-pack", "1", 0);  // hidden folders count
  root.write("damaged/manifest.json", "{not json");
  root.write("damaged/weights.bin", std::string(5000, 'w'));
  root.folder("empty");
  root.write("stray.json", "{}");  // a plain file is no pack
  // A link to a pack folder must not be followed: otherwise en-parakeet would appear twice in the
  // list.
  fs::create_directory_symlink(root / "en-parakeet", root / "linked");

  const auto packs = ModelPackInventory::installed(root.path());

  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& info : packs) names.emplace_back(info.name, info.version);
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"aa-pack", "2.0"},
                                                                      {"damaged", "unknown"},
                                                                      {"empty", "unknown"},
                                                                      {"en-parakeet", "1.1"},
                                                                      {"hidden-pack", "1"}}));
  EXPECT_EQ(packs[0].files, 2);
  // With no readable manifest the file count is 0, although the folder holds files; its size is
  // still measured from the disk.
  EXPECT_EQ(packs[1].files, 0);
  EXPECT_EQ(packs[1].bytesOnDisk, StorageStats::size(root / "damaged"));
  EXPECT_GE(packs[1].bytesOnDisk, 5000);
  EXPECT_EQ(packs[3].bytesOnDisk, StorageStats::size(root / "en-parakeet"));
}

// Compared by raw code points, the decomposed name would come first, because its plain "e" is
// below "f". Composed, it starts with U+00E9, above "f" at U+0066, and then "w" before "x" settles
// the order of the two accented names. Composition serves the comparison only: the name is
// returned in the spelling its manifest has.
TEST(ModelPackInventory, NamesCompareByTheirCanonicalCodePoints) {
  TempFolder root;
  pack(root, "a", "e\u0301x", "1", 0);  // "éx" decomposed: sorts as U+00E9, after "f"
  pack(root, "b", "fx", "1", 0);
  pack(root, "c", "\u00e9w", "1", 0);
  const auto packs = ModelPackInventory::installed(root.path());
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[0].name, "fx");
  EXPECT_EQ(packs[1].name, "\u00e9w");
  EXPECT_EQ(packs[2].name, "e\u0301x");
}

// Both a missing path and a path to a plain file give an empty list, not an exception.
TEST(ModelPackInventory, AFolderThatCannotBeListedHasNoPacks) {
  TempFolder root;
  EXPECT_TRUE(ModelPackInventory::installed(root / "missing").empty());
  root.write("file", "x");
  EXPECT_TRUE(ModelPackInventory::installed(root / "file").empty());
}

}  // namespace
}  // namespace vorn
