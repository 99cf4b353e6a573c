#pragma once
// Which conferencing client has a known microphone-mute shortcut, and where the shortcut
// the user configured inside the client is read. Only `feishu` has one: its factory
// shortcut is Command+Shift+D, and its own preferences file may name another under
// "lark" → "shortcut" → "vc_toggle_mic" → "key". Pure apart from reading that file, at
// every call; never throws; safe on any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engines/Detection/MuteShortcut.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn {

struct MeetingMuteControl {
  MeetingSource source;
  MuteShortcut defaultShortcut;  // the client's factory shortcut
  // The shortcut configured inside the client, read under the given home folder; none
  // when there is none or it cannot be read.
  std::function<std::optional<MuteShortcut>(const std::filesystem::path& home)> configuredShortcut;
  std::string evidence;  // field note on how the control was established; nothing reads it

  // The configured shortcut when there is one, else the factory shortcut.
  MuteShortcut shortcut(const std::filesystem::path& home) const;
};

namespace MeetingMuteCatalog {

// The client's preferences file, relative to the home folder.
inline constexpr std::string_view kFeishuPreferencesPath = "Library/Application Support/LarkShell/Default/Preferences";

const MeetingMuteControl& feishu();
// Every known control: [feishu].
const std::vector<MeetingMuteControl>& all();
// The control of the source; none for every source but feishu.
std::optional<MeetingMuteControl> control(MeetingSource source);

// The mute shortcut named by the client's preferences file; none when the file is
// missing, unreadable, larger than any real preferences file, not JSON, without the key
// path, or its text does not parse.
std::optional<MuteShortcut> feishuConfigured(const std::filesystem::path& preferencesFile);

}  // namespace MeetingMuteCatalog

}  // namespace vorn
