/*
 * Checks the path from a key to the text shown: the current locale picks a table in the module's
 * bundle, the table gives a translation or the key stands in, and the values fill the
 * placeholders. The fixture cases replace the bundle with a small one of their own. The
 * ShippedStringTables cases install no fixture, so they read the real tables and check that each
 * translation takes the same kinds of value as its key.
 */
#include "Infra/L10n/VornCoreL10n.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>

#include "Infra/L10n/ModuleResources.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

class VornCoreL10nTest : public ::testing::Test {
 protected:
  static std::shared_ptr<const ResourceBundle> fixtureBundle(const testing::TempFolder& temp) {
    temp.write("fixture.bundle/zh-Hans.json",
               R"({"Today": "今天", "Speaker %lld": "发言人 %lld", "Microphone + %@": "麦克风 + %@",
                   "%@ of %@": "%2$@ 的 %1$@", "100%% sure": "百分之百"})");
    return ResourceBundle::open(temp.path() / "fixture.bundle");
  }
  testing::TempFolder temp;
  // Has to stay below `temp`: its initializer writes into that folder, and it is destroyed before
  // the folder is removed.
  ScopedModuleResources fixture{fixtureBundle(temp)};
};

TEST_F(VornCoreL10nTest, TranslatesForTheCurrentLocaleAndFillsValues) {
  FakeLocale chinese("zh_CN");
  ScopedLocale scoped(chinese);
  EXPECT_EQ(VornCoreL10n::string("Today"), "今天");
  EXPECT_EQ(VornCoreL10n::string("Speaker %lld", {3}), "发言人 3");
  EXPECT_EQ(VornCoreL10n::string("Microphone + %@", {std::string("Zoom")}), "麦克风 + Zoom");
  // The translation "%2$@ 的 %1$@" numbers its placeholders, so the second value, b, comes first.
  EXPECT_EQ(VornCoreL10n::string("%@ of %@", {"a", "b"}), "b 的 a");
  EXPECT_EQ(VornCoreL10n::string("100%% sure"), "百分之百");
}

TEST_F(VornCoreL10nTest, AKeyWithoutTranslationShowsItselfWithItsValues) {
  FakeLocale chinese("zh_CN");
  ScopedLocale scoped(chinese);
  EXPECT_EQ(VornCoreL10n::string("Yesterday"), "Yesterday");
  EXPECT_EQ(VornCoreL10n::string("Server returned %lld", {503}), "Server returned 503");
  // Without values a key is shown as written: its "%" signs are not placeholders.
  EXPECT_EQ(VornCoreL10n::string("85% (%@)"), "85% (%@)");

  // The fixture has neither a German nor an English table, so even keys it translates into Chinese
  // come out as themselves.
  FakeLocale german("de_DE");
  ScopedLocale inGerman(german);
  EXPECT_EQ(VornCoreL10n::string("Today"), "Today");
  EXPECT_EQ(VornCoreL10n::string("Speaker %lld", {1}), "Speaker 1");
}

TEST_F(VornCoreL10nTest, AMissingBundleLeavesEveryKeyInEnglish) {
  // Overrides the fixture's bundle inside this case, so the Chinese locale has no table to draw
  // on.
  ScopedModuleResources missing(nullptr);
  FakeLocale chinese("zh_CN");
  ScopedLocale scoped(chinese);
  EXPECT_EQ(VornCoreL10n::string("Today"), "Today");
  EXPECT_EQ(VornCoreL10n::string("Speaker %lld", {2}), "Speaker 2");
}

// The placeholders of a text, in order, with "%%" left out: a translation must take
// exactly the values its key takes, or the user sees a wrong or a raw placeholder.
std::multiset<std::string> placeholders(const std::string& text) {
  // "%%" is the first alternative so that it is consumed as a pair: in "%%d" the second "%" cannot
  // begin a placeholder "%d".
  static const std::regex placeholder(R"(%(?:%|(?:\d+\$)?[-+ 0]*\d*(?:\.\d+)?(?:hh|h|ll|l|q|z|t|j)?[@diufF]))");
  // Counts are kept but not positions: "%2$@ 的 %1$@" and "%@ of %@" both give "%@" twice and
  // compare equal.
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
    std::string match = it->str();
    if (match == "%%") continue;
    // "%2$@" and "%@" take the same kind of value.
    found.insert(std::regex_replace(match, std::regex(R"(^%\d+\$)"), "%"));
  }
  return found;
}

TEST(ShippedStringTables, EveryTranslationTakesTheValuesOfItsKey) {
  std::shared_ptr<const ResourceBundle> bundle = moduleResources();
  ASSERT_TRUE(bundle);
  // Without this check, a bundle with no tables would pass because the loop would have nothing to
  // run on.
  ASSERT_FALSE(bundle->localizations().empty());
  for (const std::string& localization : bundle->localizations()) {
    std::ifstream file(bundle->path() / (localization + ".json"));
    // With exceptions off, a malformed file parses to a discarded value, which is not an object,
    // so the next check fails and names the localization.
    nlohmann::json table = nlohmann::json::parse(file, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(table.is_object()) << localization;
    for (const auto& [key, value] : table.items()) {
      ASSERT_TRUE(value.is_string()) << localization << ": " << key;
      EXPECT_EQ(placeholders(value.get<std::string>()), placeholders(key)) << localization << ": " << key;
    }
  }
}

TEST(ShippedStringTables, ServeChineseThroughTheRealLookup) {
  FakeLocale chinese("zh_Hans_CN");
  ScopedLocale scoped(chinese);
  EXPECT_EQ(VornCoreL10n::string("Speaker %lld", {2}), "发言人 2");
  EXPECT_EQ(VornCoreL10n::string("Today"), "今天");
}

}  // namespace
}  // namespace vorn
