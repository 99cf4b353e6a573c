/*
 * Checks how a bundle folder of JSON tables is opened, how a locale name is matched to one of its
 * tables, and how a key is then looked up there. Lookups report a missing table or translation as
 * nullopt, so a caller can tell that from an empty text. The fixture writes each bundle into a
 * temporary folder before opening it, and the last case shares one bundle between threads.
 */
#include "Infra/L10n/ResourceBundle.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/TempFolder.hpp"

namespace vorn {
namespace {

class ResourceBundleTest : public ::testing::Test {
 protected:
  // Writes the tables first and then asks for the folder itself, so an empty list would still give
  // a folder that exists.
  std::filesystem::path makeBundle(const std::string& name,
                                   std::initializer_list<std::pair<const char*, const char*>> tables) {
    for (const auto& [file, contents] : tables) temp.write(std::filesystem::path(name) / file, contents);
    return temp.folder(name);
  }
  testing::TempFolder temp;
};

TEST_F(ResourceBundleTest, PicksTheMostSpecificLocalizationForALocale) {
  auto bundle = ResourceBundle::open(makeBundle("b", {{"en.json", "{}"},
                                                      {"zh-Hans.json", "{}"},
                                                      {"zh-Hant.json", "{}"},
                                                      {"pt.json", "{}"},
                                                      {"pt_BR.json", "{}"},
                                                      {"notes.txt", "not a table"}}));
  ASSERT_TRUE(bundle);
  // The names are the file names without .json, in sorted order; notes.txt is left out because it
  // has another extension.
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"en", "pt", "pt_BR", "zh-Hans", "zh-Hant"}));

  // An exact table wins, as for pt_BR; pt_PT has none and falls back to pt. Chinese regions choose
  // a script: CN and SG give zh-Hans, TW and HK give zh-Hant. Whatever matches nothing, including
  // an empty or malformed name, ends at en.
  const std::pair<const char*, const char*> cases[] = {
      {"zh_CN", "zh-Hans"},  {"zh", "zh-Hans"}, {"zh_SG", "zh-Hans"}, {"zh_TW", "zh-Hant"},
      {"zh_HK", "zh-Hant"},  {"zh_Hant", "zh-Hant"}, {"pt_BR", "pt_BR"}, {"pt_PT", "pt"},
      {"fr_FR", "en"},       {"en_US_POSIX", "en"}, {"", "en"},          {"!!", "en"},
  };
  for (const auto& [locale, expected] : cases) {
    EXPECT_EQ(bundle->localization(locale), std::optional<std::string>(expected)) << "locale: " << locale;
  }
}

TEST_F(ResourceBundleTest, WithoutAnEnglishTableAnUnmatchedLocaleHasNone) {
  auto bundle = ResourceBundle::open(makeBundle("b", {{"zh-Hans.json", R"({"Today": "今天"})"}}));
  ASSERT_TRUE(bundle);
  // English is the fallback only when the bundle has that table; the sole table present is not
  // used in its place.
  EXPECT_EQ(bundle->localization("de_DE"), std::nullopt);
  EXPECT_EQ(bundle->localizedString("Today", "de_DE"), std::nullopt);
}

TEST_F(ResourceBundleTest, LooksKeysUpInTheTableOfTheLocale) {
  auto bundle = ResourceBundle::open(makeBundle(
      "b", {{"zh-Hans.json", R"({"Today": "今天", "Speaker %lld": "发言人 %lld", "Count": 5, "Empty": ""})"},
            {"zh-Hant.json", R"({"Today": "今天（繁）"})"},
            {"de.json", "{ not json"},
            {"ja.json", R"(["an", "array"])"}}));
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->localizedString("Today", "zh_CN"), "今天");
  EXPECT_EQ(bundle->localizedString("Today", "zh_TW"), "今天（繁）");
  EXPECT_EQ(bundle->localizedString("Speaker %lld", "zh_CN"), "发言人 %lld");
  // An empty translation is still a translation, so the result is "" and not nullopt.
  EXPECT_EQ(bundle->localizedString("Empty", "zh_CN"), "");
  // Keys are matched exactly; entries that are not texts are not translations.
  EXPECT_EQ(bundle->localizedString("today", "zh_CN"), std::nullopt);
  EXPECT_EQ(bundle->localizedString("Count", "zh_CN"), std::nullopt);
  EXPECT_EQ(bundle->localizedString("Yesterday", "zh_CN"), std::nullopt);
  // A table that is not a JSON object reads as empty rather than failing.
  EXPECT_EQ(bundle->localizedString("Today", "de_DE"), std::nullopt);
  EXPECT_EQ(bundle->localizedString("Today", "ja_JP"), std::nullopt);
}

TEST_F(ResourceBundleTest, OnlyAReadableFolderOpens) {
  EXPECT_FALSE(ResourceBundle::open(temp.path() / "missing.bundle"));
  EXPECT_FALSE(ResourceBundle::open(temp.write("file.bundle", "{}")));
  auto empty = ResourceBundle::open(temp.folder("empty.bundle"));
  // A folder without tables does open; it has no localizations, and its lookups yield nothing.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->localizations().empty());
  EXPECT_EQ(empty->localizedString("Today", "zh_CN"), std::nullopt);
}

TEST_F(ResourceBundleTest, ServesManyThreadsAtOnce) {
  auto bundle = ResourceBundle::open(makeBundle(
      "b", {{"zh-Hans.json", R"({"Today": "今天"})"}, {"zh-Hant.json", R"({"Today": "今天（繁）"})"},
            {"de.json", R"({"Today": "Heute"})"}}));
  ASSERT_TRUE(bundle);
  const std::pair<const char*, const char*> expected[] = {
      {"zh_CN", "今天"}, {"zh_TW", "今天（繁）"}, {"de_AT", "Heute"}, {"de_CH", "Heute"}};
  // One counter for each thread: no two threads write the same element, and the vector is not
  // resized while they run, so no lock is needed.
  std::vector<int> wrong(8, 0);
  {
    // The inner scope joins the threads as the vector is destroyed, which must happen before
    // `wrong` is compared.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
      // `t` is captured by value because the loop variable changes while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          // The offset makes neighbouring threads ask for different locales at the same step:
          // thread 1 at i = 3 takes entry (1 + 3) % 4 = 0, zh_CN, while thread 2 takes zh_TW.
          const auto& [locale, text] = expected[(t + static_cast<std::size_t>(i)) % std::size(expected)];
          if (bundle->localizedString("Today", locale) != text) ++wrong[t];
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace vorn
