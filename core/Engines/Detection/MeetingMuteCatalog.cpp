/*
 * Supplies the key press that toggles a client's microphone, preferring the one the user
 * configured over a built-in default. control() finds the entry for a source, and shortcut() on
 * that entry calls its configuredShortcut function, which for the single entry here leads to
 * feishuConfigured() and the client's preferences file.
 */
#include "Engines/Detection/MeetingMuteCatalog.hpp"

#include "Infra/JSON/JsonReader.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn {

// Never fails for want of a configuration: an entry without a lookup function, or a lookup that
// finds nothing, yields the default.
MuteShortcut MeetingMuteControl::shortcut(const std::filesystem::path& home) const {
  if (configuredShortcut) {
    if (auto configured = configuredShortcut(home)) return *configured;
  }
  return defaultShortcut;
}

namespace MeetingMuteCatalog {

namespace {

// A real preferences file holds a few hundred kilobytes; one far beyond that is not read
// (it would be read whole at every toggle).
constexpr std::uintmax_t kPreferencesSizeLimit = 16 * 1024 * 1024;

// The default's keyCode, flags and display describe one key press and must be changed together.
// The lambda captures nothing; the home directory arrives with each call.
MeetingMuteControl makeFeishu() {
  return {.source = MeetingSource::feishu,
          .defaultShortcut = {.keyCode = 2,
                              .flags = MuteShortcutFlags::command | MuteShortcutFlags::shift,
                              .display = "Command+Shift+D"},
          .configuredShortcut =
              [](const std::filesystem::path& home) { return feishuConfigured(home / kFeishuPreferencesPath); },
          .evidence =
              "Field test, Feishu 7.x desktop client: one press posted to the client's audio process toggles the "
              "microphone and a second press toggles it back; a press posted to the main process has no effect. "
              "The configuration tree lark.shortcut holds vc_toggle_mic among other shortcuts, with key texts such "
              "as \"Command+Shift+D\". The client's mute state could be read neither from its audio activity, nor "
              "through the accessibility interface, nor from its logs."};
}

}  // namespace

const MeetingMuteControl& feishu() {
  static const MeetingMuteControl control = makeFeishu();
  return control;
}

const std::vector<MeetingMuteControl>& all() {
  static const std::vector<MeetingMuteControl> controls{feishu()};
  return controls;
}

std::optional<MeetingMuteControl> control(MeetingSource source) {
  for (const MeetingMuteControl& c : all()) {
    if (c.source == source) return c;
  }
  return std::nullopt;
}

// The file is read afresh on each call, so a changed shortcut takes effect at the next one. Any
// standard exception from reading, parsing or member lookup becomes "none", and shortcut() then
// falls back to the default.
std::optional<MuteShortcut> feishuConfigured(const std::filesystem::path& preferencesFile) {
  try {
    const JsonDocument document = JsonDocument::parse(readFile(preferencesFile, kPreferencesSizeLimit));
    const JsonReader key = document.root()
                               .object()
                               .requiredMember("lark")
                               .object()
                               .requiredMember("shortcut")
                               .object()
                               .requiredMember("vc_toggle_mic")
                               .object()
                               .requiredMember("key");
    return MuteShortcutParser::parse(key.stringView());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace MeetingMuteCatalog

}  // namespace vorn
