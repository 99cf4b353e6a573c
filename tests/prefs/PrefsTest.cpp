/*
 * Checks how Prefs turns stored values into typed settings, and how it falls back when a value is
 * missing or of the wrong kind. Most tests use a fixture that puts an in-memory store and a fake
 * process in place, write raw keys to the store and read them back through Prefs. The search
 * history tests go the other way, changing the list through Prefs and then looking at the store
 * too. The last two tests do without the fixture, to cover a real file and the nesting of store
 * replacements.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Services/Prefs.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using Texts = std::vector<std::string>;

class PrefsTest : public ::testing::Test {
 protected:
  // The test keeps its own handle on the store, so it can write raw values without going through
  // Prefs and inspect what Prefs wrote.
  std::shared_ptr<FakeUserDefaults> store = std::make_shared<FakeUserDefaults>();
  ScopedPrefsDefaults scoped{store};
  FakeProcessInfo process;
  ScopedProcessInfo scopedProcess{process};

  // A fixed home makes the fallback export folder predictable, whatever account runs the tests.
  PrefsTest() { process.home = "/home/lin"; }
};

TEST_F(PrefsTest, EmptyStoreGivesEveryDefault) {
  EXPECT_TRUE(Prefs::notifications());
  EXPECT_TRUE(Prefs::keepInMenuBar());
  EXPECT_TRUE(Prefs::showMenuBarIcon());
  EXPECT_TRUE(Prefs::autoStopOnLeave());
  EXPECT_TRUE(Prefs::meetingMuteSync());
  EXPECT_FALSE(Prefs::muteMicOnMeetingStart());
  EXPECT_TRUE(Prefs::echoCancel());
  EXPECT_TRUE(Prefs::levelGate());
  EXPECT_TRUE(Prefs::autoSummary());
  EXPECT_TRUE(Prefs::showFloatBar());
  EXPECT_TRUE(Prefs::liveCaptions());
  EXPECT_EQ(Prefs::downloadSource(), ModelCatalog::DownloadSource::auto_);
  EXPECT_EQ(Prefs::defaultLanguage(), TranscriptionLanguage::chineseMixed);
  EXPECT_EQ(Prefs::exportDefaults(), (ExportOptions{.format = ExportFormat::markdown, .includeSummary = true,
                                                    .includeTranscript = true, .includeTimestamps = true,
                                                    .includeSpeakers = true}));
  EXPECT_EQ(Prefs::exportFilenameTemplate(), "{date} {title}");
  EXPECT_EQ(Prefs::exportDirectory(), "/home/lin/Downloads");
  EXPECT_EQ(Prefs::searchHistory(), Texts{});
  EXPECT_EQ(Prefs::searchHistoryLimit, 8u);
  EXPECT_TRUE(store->snapshot().empty()) << "reading writes nothing";
}

TEST_F(PrefsTest, StoredValuesOfTheRightKindAreRead) {
  store->set("vorn.muteMicOnMeetingStart", true);
  store->set("vorn.echoCancel", false);
  store->set("vorn.downloadSource", "mirror");
  store->set("vorn.transcriptionLanguage", "european");
  store->set("vorn.exportFormat", "audio");
  store->set("vorn.exportIncludeTimestamps", false);
  // The blanks at both ends matter: the template must come back untrimmed, unlike a remembered
  // search.
  store->set("vorn.exportFilenameTemplate", " {title} ");
  store->set("vorn.exportDirectory", "~/Exports");
  EXPECT_TRUE(Prefs::muteMicOnMeetingStart());
  EXPECT_FALSE(Prefs::echoCancel());
  EXPECT_EQ(Prefs::downloadSource(), ModelCatalog::DownloadSource::mirror);
  EXPECT_EQ(Prefs::defaultLanguage(), TranscriptionLanguage::european);
  EXPECT_EQ(Prefs::exportDefaults(), (ExportOptions{.format = ExportFormat::audio, .includeSummary = true,
                                                    .includeTranscript = true, .includeTimestamps = false,
                                                    .includeSpeakers = true}));
  EXPECT_EQ(Prefs::exportFilenameTemplate(), " {title} ");
  EXPECT_EQ(Prefs::exportDirectory(), "~/Exports") << "taken as written";
}

TEST_F(PrefsTest, ValuesOfTheWrongKindReadAsTheDefault) {
  struct Row {
    const char* name;
    std::string_view key;
    nlohmann::json stored;
  };
  const Row rows[] = {
      {"text under a Boolean key", "vorn.notifications", "false"},
      {"number under a Boolean key", "vorn.notifications", 0},
      {"null under a Boolean key", "vorn.notifications", nullptr},
      {"format in capitals", "vorn.exportFormat", "TXT"},
      {"format with a blank", "vorn.exportFormat", "txt "},
      {"format not a text", "vorn.exportFormat", 1},
      {"unknown source", "vorn.downloadSource", "Mirror"},
      {"language by display name", "vorn.transcriptionLanguage", "English"},
      {"empty template", "vorn.exportFilenameTemplate", ""},
      {"template not a text", "vorn.exportFilenameTemplate", nlohmann::json::array({"{title}"})},
      {"empty folder", "vorn.exportDirectory", ""},
  };
  // Each row spoils one key, yet all the settings are checked, so a bad value must neither be
  // converted nor disturb its neighbours. The text "false" and the number 0, for instance, must
  // both leave notifications at true.
  for (const auto& row : rows) {
    store->set(row.key, row.stored);
    EXPECT_TRUE(Prefs::notifications()) << row.name;
    EXPECT_EQ(Prefs::exportDefaults().format, ExportFormat::markdown) << row.name;
    EXPECT_EQ(Prefs::downloadSource(), ModelCatalog::DownloadSource::auto_) << row.name;
    EXPECT_EQ(Prefs::defaultLanguage(), TranscriptionLanguage::chineseMixed) << row.name;
    EXPECT_EQ(Prefs::exportFilenameTemplate(), "{date} {title}") << row.name;
    EXPECT_EQ(Prefs::exportDirectory(), "/home/lin/Downloads") << row.name;
    // Without this, the bad value would stay in the store and later rows would no longer test one
    // key at a time.
    store->remove(row.key);
  }
}

TEST_F(PrefsTest, ExportDirectoryFollowsTheDesktopsDownloadsFolder) {
  testing::TempFolder config;
  // The lookup goes through the fake process's variables, so the user-dirs.dirs of whoever runs
  // the test has no influence.
  process.variables["XDG_CONFIG_HOME"] = config.path().string();
  struct Row {
    const char* name;
    const char* file;
    std::filesystem::path expected;
  };
  // Rows that yield no usable folder fall back to Downloads under home. "$HOME/" names the home
  // itself, so it gives /home/lin/Downloads, not /home/lin. In the escaped row the file holds \"
  // inside the quoted value, which must neither end the value nor keep its backslash.
  const Row rows[] = {
      {"under home", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/home/lin/Téléchargements"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"DL\\\"\"\n", "/home/lin/My \"DL\""},
      {"the home itself switches it off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/lin/Downloads"},
      {"relative is ignored", "XDG_DOWNLOAD_DIR=\"dl\"\n", "/home/lin/Downloads"},
      {"no entry", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/home/lin/Downloads"},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/dl\n", "/home/lin/Downloads"},
  };
  for (const auto& row : rows) {
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // next line reads just this row. Expected folders differ between rows, so an answer cached
    // from the first row would fail.
    std::ofstream(config.path() / "user-dirs.dirs") << row.file;
    EXPECT_EQ(Prefs::exportDirectory(), row.expected) << row.name;
  }
  // The file still holds the last row, which gives /home/lin/Downloads, so only the stored value
  // can produce /chosen.
  store->set("vorn.exportDirectory", "/chosen");
  EXPECT_EQ(Prefs::exportDirectory(), "/chosen");
}

TEST_F(PrefsTest, NineRememberedSearchesKeepTheLastEightNewestFirst) {
  // One more than the limit of 8: "query 1", the oldest, drops out.
  for (int i = 1; i <= 9; ++i) Prefs::rememberSearch("query " + std::to_string(i));
  EXPECT_EQ(Prefs::searchHistory(), (Texts{"query 9", "query 8", "query 7", "query 6", "query 5", "query 4", "query 3", "query 2"}));
  // The stored list itself is cut, not just the copy handed to callers.
  EXPECT_EQ(store->object("vorn.searchHistory")->size(), 8u);
}

TEST_F(PrefsTest, RememberTrimsAndReplacesCaselessDuplicates) {
  Prefs::rememberSearch("Budget");
  Prefs::rememberSearch("roadmap");
  // Trimmed, this matches "Budget" without regard to case. The old entry goes and the new spelling
  // moves to the front, so the order changes from roadmap, Budget to bUDGET, roadmap.
  Prefs::rememberSearch("  bUDGET \n");
  EXPECT_EQ(Prefs::searchHistory(), (Texts{"bUDGET", "roadmap"}));

  // U+3000, the ideographic space, counts as a blank too, so trimming must go beyond ASCII.
  Prefs::rememberSearch(" \t\n\u3000");
  EXPECT_EQ(Prefs::searchHistory(), (Texts{"bUDGET", "roadmap"})) << "blanks only change nothing";

  Prefs::rememberSearch("Cafe\u0301");  // canonically equal to "Café"
  Prefs::rememberSearch("CAFÉ");
  Prefs::rememberSearch("Straße");
  Prefs::rememberSearch("STRASSE");
  EXPECT_EQ(Prefs::searchHistory(), (Texts{"STRASSE", "CAFÉ", "bUDGET", "roadmap"}));
}

TEST_F(PrefsTest, ForgetRemovesCaselessMatchesAndTheKeyWhenEmpty) {
  Prefs::rememberSearch("alpha");
  Prefs::rememberSearch("beta");
  Prefs::forgetSearch(" alpha");
  EXPECT_EQ(Prefs::searchHistory(), (Texts{"beta", "alpha"})) << "the text is not trimmed";
  Prefs::forgetSearch("ALPHA");
  EXPECT_EQ(Prefs::searchHistory(), (Texts{"beta"}));
  Prefs::forgetSearch("beta");
  // Looks at the store itself, since an empty result from searchHistory could not tell a removed
  // key from a stored empty list.
  EXPECT_FALSE(store->contains("vorn.searchHistory"));

  Prefs::rememberSearch("gamma");
  Prefs::clearSearchHistory();
  EXPECT_FALSE(store->contains("vorn.searchHistory"));
}

TEST_F(PrefsTest, HistoryThatIsNotAListOfTextsReadsEmpty) {
  // A bare text, a list with one number in it and an object. The mixed list is rejected whole; its
  // valid "budget" is not salvaged.
  const nlohmann::json rows[] = {"budget", nlohmann::json::array({"budget", 3}), nlohmann::json::object({{"0", "budget"}})};
  for (const auto& stored : rows) {
    store->set("vorn.searchHistory", stored);
    EXPECT_EQ(Prefs::searchHistory(), Texts{}) << stored.dump();
  }
  // The object from the last row is still stored here, so remembering must replace a malformed
  // value instead of failing on it.
  Prefs::rememberSearch("fresh");
  EXPECT_EQ(Prefs::searchHistory(), Texts{"fresh"});
}

TEST(PrefsFileStore, DefaultsFileWithCapitalTxtReadsAsMarkdown) {
  testing::TempFolder folder;
  const auto file = folder.path() / "vorn" / "defaults.json";
  std::filesystem::create_directories(file.parent_path());
  // Two values are unusable and one is valid: "TXT" and "yes" must give the defaults, while the
  // false between them is still honoured.
  std::ofstream(file) << R"({"vorn.exportFormat":"TXT","vorn.exportIncludeSpeakers":false,"vorn.notifications":"yes"})";
  ScopedPrefsDefaults scoped(std::make_shared<FileUserDefaults>(file));
  EXPECT_EQ(Prefs::exportDefaults().format, ExportFormat::markdown);
  EXPECT_FALSE(Prefs::exportDefaults().includeSpeakers);
  EXPECT_TRUE(Prefs::notifications());

  // Writes go to the same file and keep what the host application stored.
  Prefs::rememberSearch("budget");
  // A second store opened on the same path shows that the write reached the disk and not just the
  // first store's memory.
  FileUserDefaults again(file);
  EXPECT_EQ(again.object("vorn.searchHistory"), nlohmann::json::array({"budget"}));
  // Reading "TXT" as markdown must not rewrite it; the original text survives a write to another
  // key.
  EXPECT_EQ(again.object("vorn.exportFormat"), nlohmann::json("TXT"));
}

TEST(PrefsStore, ReplacementAppliesToLaterCallsAndIsRestored) {
  auto standard = Prefs::defaults();
  // Compares addresses, so it must be the standard store itself and not an equal copy.
  EXPECT_EQ(standard.get(), &UserDefaults::standard());
  {
    auto first = std::make_shared<FakeUserDefaults>();
    first->set("vorn.liveCaptions", false);
    ScopedPrefsDefaults scoped(first);
    EXPECT_FALSE(Prefs::liveCaptions());
    {
      // The inner store is empty, so liveCaptions goes back to its default of true. When the scope
      // ends, the store before it returns, which is first with its false and not the standard one.
      ScopedPrefsDefaults inner(std::make_shared<FakeUserDefaults>());
      EXPECT_TRUE(Prefs::liveCaptions());
    }
    EXPECT_FALSE(Prefs::liveCaptions());
  }
  EXPECT_EQ(Prefs::defaults().get(), &UserDefaults::standard());
}

}  // namespace
}  // namespace vorn
