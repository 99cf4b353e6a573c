#pragma once
// Typed access to the user's settings, which live in the user-defaults store under keys
// made of "vorn." and a lower-camel name. Every reader has a fixed default for a missing
// key or a value of the wrong kind, so a fresh installation behaves as the defaults say
// without writing anything. The host application's settings screens write the same keys;
// the only writers here are the search-history operations.
//
// Adding a setting: put its key in Prefs::Keys and write a reader of one line over
// boolean(), text() or rawValue() (see the readers below).
//
// Every call reads or writes the store at once, from any thread; there is no lock of
// Prefs' own (the search-history operations read, change and write in separate steps).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/JSON/RawValueEnum.hpp"
#include "Models/ExportOptions.hpp"
#include "Models/DownloadSource.hpp"
#include "Models/TranscriptionLanguage.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn::Prefs {

namespace Keys {
inline constexpr std::string_view notifications = "vorn.notifications";
inline constexpr std::string_view keepInMenuBar = "vorn.keepInMenuBar";
inline constexpr std::string_view showMenuBarIcon = "vorn.showMenuBarIcon";
inline constexpr std::string_view autoStopOnLeave = "vorn.autoStopOnLeave";
inline constexpr std::string_view meetingMuteSync = "vorn.meetingMuteSync";
inline constexpr std::string_view muteMicOnMeetingStart = "vorn.muteMicOnMeetingStart";
inline constexpr std::string_view echoCancel = "vorn.echoCancel";
inline constexpr std::string_view levelGate = "vorn.levelGate";
inline constexpr std::string_view autoSummary = "vorn.autoSummary";
inline constexpr std::string_view showFloatBar = "vorn.showFloatBar";
inline constexpr std::string_view liveCaptions = "vorn.liveCaptions";
inline constexpr std::string_view downloadSource = "vorn.downloadSource";
inline constexpr std::string_view modelBaseURL = "vorn.modelBaseURL";
inline constexpr std::string_view transcriptionLanguage = "vorn.transcriptionLanguage";
inline constexpr std::string_view exportFormat = "vorn.exportFormat";
inline constexpr std::string_view exportIncludeSummary = "vorn.exportIncludeSummary";
inline constexpr std::string_view exportIncludeTranscript = "vorn.exportIncludeTranscript";
inline constexpr std::string_view exportIncludeTimestamps = "vorn.exportIncludeTimestamps";
inline constexpr std::string_view exportIncludeSpeakers = "vorn.exportIncludeSpeakers";
inline constexpr std::string_view exportFilenameTemplate = "vorn.exportFilenameTemplate";
inline constexpr std::string_view exportDirectory = "vorn.exportDirectory";
inline constexpr std::string_view searchHistory = "vorn.searchHistory";
}  // namespace Keys

// MARK: The store

// The store every reader and writer uses: UserDefaults::standard() until replaced.
std::shared_ptr<UserDefaults> defaults();
// Replaces the store for every later read and write; null puts the standard store back.
// Returns the store it replaced.
std::shared_ptr<UserDefaults> replaceDefaults(std::shared_ptr<UserDefaults> store);

// MARK: Typed reads

// The Boolean under the key; `fallback` when the key is missing or holds anything else
// (a number or the text "true" included).
bool boolean(std::string_view key, bool fallback);
// The text under the key; none when missing or not a text.
std::optional<std::string> text(std::string_view key);
// The case whose raw text equals the stored text exactly; `fallback` otherwise.
template <RawValueEnumeration E>
E rawValue(std::string_view key, E fallback) {
  if (auto stored = text(key)) {
    if (auto value = fromRawValue<E>(*stored)) return *value;
  }
  return fallback;
}

// MARK: Settings

inline bool notifications() { return boolean(Keys::notifications, true); }
inline bool keepInMenuBar() { return boolean(Keys::keepInMenuBar, true); }
inline bool showMenuBarIcon() { return boolean(Keys::showMenuBarIcon, true); }
inline bool autoStopOnLeave() { return boolean(Keys::autoStopOnLeave, true); }
inline bool meetingMuteSync() { return boolean(Keys::meetingMuteSync, true); }
inline bool muteMicOnMeetingStart() { return boolean(Keys::muteMicOnMeetingStart, false); }
inline bool echoCancel() { return boolean(Keys::echoCancel, true); }
inline bool levelGate() { return boolean(Keys::levelGate, true); }
inline bool autoSummary() { return boolean(Keys::autoSummary, true); }
inline bool showFloatBar() { return boolean(Keys::showFloatBar, true); }
inline bool liveCaptions() { return boolean(Keys::liveCaptions, true); }

inline ModelCatalog::DownloadSource downloadSource() {
  return rawValue(Keys::downloadSource, ModelCatalog::DownloadSource::auto_);
}
// The language of every new meeting.
inline TranscriptionLanguage defaultLanguage() {
  return rawValue(Keys::transcriptionLanguage, TranscriptionLanguage::chineseMixed);
}
// The format and the four switches, each switch on unless stored off.
ExportOptions exportDefaults();
// The stored template when not empty, else "{date} {title}".
std::string exportFilenameTemplate();
// The stored folder path as written (no "~" expansion, not checked) when not empty;
// otherwise the user's Downloads folder, or the home folder's "Downloads".
std::filesystem::path exportDirectory();

// MARK: Search history

inline constexpr std::size_t searchHistoryLimit = 8;

// Newest first, as stored (the limit is not applied); empty unless a list of texts.
std::vector<std::string> searchHistory();
// Puts the text, trimmed of blanks and line breaks, in front, dropping entries equal to it
// under a case-insensitive comparison and keeping at most searchHistoryLimit entries. A
// text of blanks only changes nothing.
void rememberSearch(std::string_view text);
// Drops the entries equal to the text (not trimmed) under a case-insensitive comparison;
// removes the key when none remain.
void forgetSearch(std::string_view text);
void clearSearchHistory();

}  // namespace vorn::Prefs

namespace vorn {

// Puts a store in force as Prefs::defaults() for its lifetime, restoring the previous one
// after. Tests only.
class ScopedPrefsDefaults {
 public:
  explicit ScopedPrefsDefaults(std::shared_ptr<UserDefaults> store) : previous_(Prefs::replaceDefaults(std::move(store))) {}
  ~ScopedPrefsDefaults() { Prefs::replaceDefaults(std::move(previous_)); }
  ScopedPrefsDefaults(const ScopedPrefsDefaults&) = delete;
  ScopedPrefsDefaults& operator=(const ScopedPrefsDefaults&) = delete;

 private:
  std::shared_ptr<UserDefaults> previous_;
};

}  // namespace vorn
