#pragma once
// The navigation state of the application window, in one store the views bind to: the
// sidebar section and library tab shown, the open meeting (and where its playback should
// start), the sheets, panels and confirmations that are up, the meetings flagged for a
// transcript-language mismatch, the onboarding flag, and a few switches the host's views
// use for debugging. It also owns the application's transcription engine: a language
// router that starts with no engine and that the host fills.
//
// Main thread only: every field is read and assigned there, and observers run there.
// Each assignment of a published field is announced, also when the value does not change.
// Of the whole state only onboardingCompleted outlives the process, in the user defaults
// under "vorn.onboardingCompleted".

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Engines/InferenceEngine.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Infra/JSON/RawValueEnum.hpp"
#include "Infra/UUID.hpp"
#include "Models/LibraryTab.hpp"
#include "Models/Meeting.hpp"
#include "Models/TranscriptionLanguage.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn {

// The top-level sections of the window. Raw values "library", "voiceprints".
enum class SidebarSection { library, voiceprints };

template <>
struct RawValues<SidebarSection> {
  static constexpr std::array<std::string_view, 2> texts{"library", "voiceprints"};
};

// The localized name shown in the sidebar.
std::string displayName(SidebarSection section);

// A pending move of a meeting to another transcription language, awaiting confirmation.
struct LanguageSwitchRequest {
  Meeting meeting;  // as it stood when the request was made
  TranscriptionLanguage target;
  LanguageSwitchRequest(Meeting meeting, TranscriptionLanguage target)
      : meeting(std::move(meeting)), target(target) {}
  friend bool operator==(const LanguageSwitchRequest&, const LanguageSwitchRequest&) = default;
};

class AppStore {
 public:
  static constexpr std::string_view kOnboardingCompletedKey = "vorn.onboardingCompleted";

  // A new store reading and writing the onboarding flag in `defaults` (which must outlive
  // the store).
  explicit AppStore(UserDefaults& defaults = UserDefaults::standard());
  AppStore(const AppStore&) = delete;
  AppStore& operator=(const AppStore&) = delete;

  // The application's transcription engine, handed on to the stores that transcribe.
  // Not published.
  std::shared_ptr<InferenceEngine> inference;

  Observable<SidebarSection> section{SidebarSection::library};
  Observable<LibraryTab> libraryTab{LibraryTab::all};
  Observable<std::optional<UUID>> openedMeetingID;
  Observable<std::optional<std::int64_t>> pendingSeekMs;
  Observable<bool> settingsPresented{false};
  Observable<std::optional<std::string>> settingsInitialTab;  // values are the host's
  Observable<bool> searchPanelPresented{false};
  Observable<bool> importPanelPresented{false};
  Observable<std::optional<Meeting>> renamingMeeting;
  Observable<std::optional<Meeting>> exportingMeeting;
  Observable<std::optional<Meeting>> confirmDeleteMeeting;
  Observable<std::optional<Meeting>> confirmRetranscribeMeeting;
  Observable<std::set<UUID>> languageMismatchMeetingIDs;
  Observable<std::optional<LanguageSwitchRequest>> confirmLanguageSwitch;
  Observable<bool> debugAutoPlay{false};
  Observable<std::optional<std::int64_t>> debugOnboardingStep;
  Observable<std::optional<std::string>> debugSidePanelTab;
  Observable<bool> debugBoardExpanded{false};

  // Whether the user has finished onboarding. Every assignment is announced first and
  // then written to the user defaults.
  bool onboardingCompleted() const { return onboardingCompleted_.value(); }
  void setOnboardingCompleted(bool completed);
  [[nodiscard]] Subscription observeOnboardingCompleted(Observable<bool>::Observer observer) {
    return onboardingCompleted_.observe(std::move(observer));
  }

  // Shows a meeting: section library, then pendingSeekMs (none clears an earlier
  // position), then openedMeetingID, so an observer of the meeting finds both in place.
  void openMeeting(const UUID& id, std::optional<std::int64_t> seekToMs);
  // openedMeetingID none, then pendingSeekMs none; nothing else changes.
  void closeMeeting();
  // settingsInitialTab, then settingsPresented true.
  void openSettings(std::optional<std::string> tab);

 private:
  UserDefaults& defaults_;
  Observable<bool> onboardingCompleted_;
};

}  // namespace vorn
