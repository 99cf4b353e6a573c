/*
 * Checks the state that the app's windows share: its starting values, the onboarding flag kept in
 * the user defaults, and the order in which compound operations assign their fields. That order
 * matters because observers run during each assignment and read the other fields, so a field they
 * depend on must already be set. The last case uses the store's inference engine before any
 * language pack is present and expects an error that names the language.
 */
#include <gtest/gtest.h>

#include "Engines/LanguageRoutedEngine.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Stores/AppStore.hpp"

namespace vorn {
namespace {

// `defaults` outlives the stores a test creates, so a second store can read what the first one
// saved. `locale` is declared before the scope that refers to it and is destroyed after it.
class AppStoreTest : public ::testing::Test {
 protected:
  FakeUserDefaults defaults;
  FakeLocale locale{"en_US"};
  ScopedLocale scopedLocale{locale};
};

TEST_F(AppStoreTest, ANewStoreStartsFromTheTable) {
  AppStore store(defaults);
  EXPECT_EQ(store.section.value(), SidebarSection::library);
  EXPECT_EQ(store.libraryTab.value(), LibraryTab::all);
  EXPECT_FALSE(store.openedMeetingID.value());
  EXPECT_FALSE(store.pendingSeekMs.value());
  EXPECT_FALSE(store.settingsPresented.value());
  EXPECT_FALSE(store.settingsInitialTab.value());
  EXPECT_FALSE(store.searchPanelPresented.value());
  EXPECT_FALSE(store.importPanelPresented.value());
  EXPECT_FALSE(store.renamingMeeting.value());
  EXPECT_FALSE(store.exportingMeeting.value());
  EXPECT_FALSE(store.confirmDeleteMeeting.value());
  EXPECT_FALSE(store.confirmRetranscribeMeeting.value());
  EXPECT_TRUE(store.languageMismatchMeetingIDs.value().empty());
  EXPECT_FALSE(store.confirmLanguageSwitch.value());
  EXPECT_FALSE(store.onboardingCompleted());
  EXPECT_FALSE(store.debugAutoPlay.value());
  EXPECT_FALSE(store.debugOnboardingStep.value());
  EXPECT_FALSE(store.debugSidePanelTab.value());
  EXPECT_FALSE(store.debugBoardExpanded.value());
  // The engine exists from the start even though no pack does, so callers get an error from
  // transcribe rather than a null engine.
  ASSERT_TRUE(store.inference);
}

TEST_F(AppStoreTest, OnboardingFlagIsAnnouncedThenStored) {
  {
    AppStore store(defaults);
    std::vector<std::string> seen;
    auto subscription = store.observeOnboardingCompleted([&](bool value) {
      // Observers hear of the value before the defaults do.
      seen.push_back(std::string(value ? "true" : "false") + " stored=" +
                     (defaults.object(AppStore::kOnboardingCompletedKey) ? "yes" : "no"));
    });
    store.setOnboardingCompleted(true);
    EXPECT_EQ(seen, (std::vector<std::string>{"true stored=no"}));
    // By the time the setter returns, the value is stored as well; only during the announcement
    // was it still absent.
    EXPECT_EQ(defaults.object(AppStore::kOnboardingCompletedKey), nlohmann::json(true));
  }
  // A new store over the same defaults stands in for the next launch.
  AppStore second(defaults);
  EXPECT_TRUE(second.onboardingCompleted());
  second.setOnboardingCompleted(false);
  EXPECT_EQ(defaults.object(AppStore::kOnboardingCompletedKey), nlohmann::json(false));
  EXPECT_FALSE(AppStore(defaults).onboardingCompleted());

  // A value of another kind reads as false.
  defaults.set(AppStore::kOnboardingCompletedKey, "yes");
  // The text "yes" is not converted: only a stored boolean can turn the flag on.
  EXPECT_FALSE(AppStore(defaults).onboardingCompleted());
}

TEST_F(AppStoreTest, OperationsAssignInTheirOrder) {
  AppStore store(defaults);
  std::vector<std::string> order;
  // Declared after `store` and `order`, so the subscriptions end before the objects their
  // callbacks use.
  std::vector<Subscription> subscriptions;
  subscriptions.push_back(store.section.observe([&](auto value) { order.push_back("section=" + std::string(rawValue(value))); }));
  subscriptions.push_back(store.pendingSeekMs.observe(
      [&](auto value) { order.push_back("seek=" + (value ? std::to_string(*value) : std::string("none"))); }));
  subscriptions.push_back(store.openedMeetingID.observe([&](auto value) {
    // The meeting's observer finds the section and the position already in place.
    order.push_back(std::string("meeting=") + (value ? "id" : "none") + " section=" + std::string(rawValue(store.section.value())) +
                    " seek=" + (store.pendingSeekMs.value() ? std::to_string(*store.pendingSeekMs.value()) : "none"));
  }));
  subscriptions.push_back(store.settingsInitialTab.observe([&](auto value) { order.push_back("tab=" + value.value_or("none")); }));
  subscriptions.push_back(store.settingsPresented.observe([&](bool value) {
    order.push_back(std::string("settings=") + (value ? "true" : "false") +
                    " tab=" + store.settingsInitialTab.value().value_or("none"));
  }));

  // Starts away from the library, so the final check shows that openMeeting switched the section;
  // the tab is set to imports to show that it is left alone. Clearing `order` drops what this
  // preparation announced.
  store.section.set(SidebarSection::voiceprints);
  store.libraryTab.set(LibraryTab::imports);
  order.clear();
  store.openMeeting(UUID::random(), 90000);
  // Opening without a position still assigns none, which clears the 90000 of the previous call;
  // otherwise the new meeting would inherit it.
  store.openMeeting(UUID::random(), std::nullopt);
  store.closeMeeting();
  // Closing again announces the same two values again: assigning an equal value still notifies
  // observers.
  store.closeMeeting();
  store.openSettings("models");
  // The tab is assigned before the settings are presented, and passing none clears "models", so
  // the observer does not see a tab left from the previous opening.
  store.openSettings(std::nullopt);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "section=library", "seek=90000", "meeting=id section=library seek=90000",
                       "section=library", "seek=none", "meeting=id section=library seek=none",
                       "meeting=none section=library seek=none", "seek=none",
                       "meeting=none section=library seek=none", "seek=none",
                       "tab=models", "settings=true tab=models",
                       "tab=none", "settings=true tab=none",
                   }));
  EXPECT_EQ(store.section.value(), SidebarSection::library);
  EXPECT_EQ(store.libraryTab.value(), LibraryTab::imports);
}

TEST_F(AppStoreTest, SidebarSectionsByRawValue) {
  EXPECT_EQ(fromRawValue<SidebarSection>("voiceprints"), SidebarSection::voiceprints);
  EXPECT_EQ(fromRawValue<SidebarSection>("library"), SidebarSection::library);
  // Raw values are matched with their case, so the display name "Library" is not accepted as one.
  EXPECT_EQ(fromRawValue<SidebarSection>("Library"), std::nullopt);
  EXPECT_EQ(allCases<SidebarSection>(), (std::vector<SidebarSection>{SidebarSection::library, SidebarSection::voiceprints}));
  EXPECT_EQ(displayName(SidebarSection::library), "Library");
  EXPECT_EQ(displayName(SidebarSection::voiceprints), "Voiceprints");
}

TEST_F(AppStoreTest, TranscribingBeforeAnyEngineNamesTheMissingPack) {
  AppStore store(defaults);
  for (auto language : {TranscriptionLanguage::english, TranscriptionLanguage::chineseMixed}) {
    try {
      // The audio path does not exist either, yet the error expected is the one about the missing
      // pack.
      store.inference->transcribe("/nonexistent.wav", language, {}, "", nullptr);
      // Reached only if transcribe returns normally; an exception of another type passes the
      // handler below and fails the test too.
      FAIL() << "no error";
    } catch (const LanguageRoutedInferenceEngine::PackMissing& e) {
      EXPECT_EQ(e.language, language);
      EXPECT_EQ(std::string(e.what()), LanguageRoutedInferenceEngine::PackMissing(language).what());
      // This part of the message is the same for both languages; the comparison above covers the
      // whole text, built afresh for the language asked for.
      EXPECT_NE(std::string(e.what()).find("language pack is not installed. Download it in Settings › Models."),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace vorn
