/*
 * Changes the window's navigation state by assigning published fields in a fixed order, with the
 * field that presents the result last when something opens. The onboarding flag is read from the
 * user defaults once, at construction, and afterwards served from memory, with each change written
 * through.
 */
#include "Stores/AppStore.hpp"

#include "Engines/LanguageRoutedEngine.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

namespace {

bool storedFlag(const UserDefaults& defaults, std::string_view key) {
  const auto value = defaults.object(key);
  // A missing value or one that is no Boolean counts as not completed.
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace

std::string displayName(SidebarSection section) {
  switch (section) {
    case SidebarSection::library:
      return VornCoreL10n::string("Library");
    case SidebarSection::voiceprints:
      return VornCoreL10n::string("Voiceprints");
  }
  // Reached only by a value outside the enumeration; leaving out a default case lets the compiler
  // warn about a section without a name.
  return {};
}

AppStore::AppStore(UserDefaults& defaults)
    : inference(std::make_shared<LanguageRoutedInferenceEngine>()),
      defaults_(defaults),
      onboardingCompleted_(storedFlag(defaults, kOnboardingCompletedKey)) {}

void AppStore::setOnboardingCompleted(bool completed) {
  onboardingCompleted_.set(completed);
  defaults_.set(kOnboardingCompletedKey, completed);
}

void AppStore::openMeeting(const UUID& id, std::optional<std::int64_t> seekToMs) {
  section.set(SidebarSection::library);
  pendingSeekMs.set(seekToMs);
  openedMeetingID.set(id);
}

void AppStore::closeMeeting() {
  openedMeetingID.set(std::nullopt);
  pendingSeekMs.set(std::nullopt);
}

void AppStore::openSettings(std::optional<std::string> tab) {
  settingsInitialTab.set(std::move(tab));
  settingsPresented.set(true);
}

}  // namespace vorn
