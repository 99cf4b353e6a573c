/*
 * Guesses the meeting platform from a browser's window titles. detect() maps the source to a
 * bundle identifier, finds its running processes, collects the titles of the windows they own and
 * passes them to hint(), which matches them against the table of signals(). Each step that finds
 * nothing ends the search with no hint, so the window list is read only for a browser that is
 * running.
 */
#include "Engines/Detection/BrowserPlatformHint.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "Infra/Text/Unicode.hpp"
#include "Platform/RunningApplications.hpp"
#include "Platform/WindowServer.hpp"

namespace vorn::BrowserPlatformHint {

const std::vector<Signal>& signals() {
  // Titles are lower-cased before the comparison, so a pattern with a capital letter would never
  // match. The bare "meet" patterns count only at the start of a title: "Team meet - notes" gives
  // no hint.
  static const std::vector<Signal> table{
      {"Microsoft Teams", {"microsoft teams", "teams meeting"}, {}},
      {"Google Meet", {"google meet"}, {"meet \u2013 ", "meet - "}},
      {"Zoom", {"zoom meeting", "zoom 会议", "zoom.us"}, {}},
      {"Webex", {"webex meeting", "cisco webex"}, {}},
  };
  return table;
}

std::optional<std::string> hint(const std::vector<std::string>& titles) {
  // A set, so that several windows of one platform count once.
  std::set<std::string_view> platforms;
  for (const std::string& title : titles) {
    const std::string lower = Unicode::lowercased(title);
    for (const Signal& signal : signals()) {
      const auto contained = [&](std::string_view p) { return lower.find(p) != std::string::npos; };
      const auto begins = [&](std::string_view p) { return std::string_view(lower).starts_with(p); };
      if (std::any_of(signal.contains.begin(), signal.contains.end(), contained) ||
          std::any_of(signal.prefixes.begin(), signal.prefixes.end(), begins)) {
        platforms.insert(signal.name);
      }
    }
  }
  // Two Zoom titles leave one entry and give "Zoom"; a Zoom and a Webex title leave two and give
  // none.
  if (platforms.size() != 1) return std::nullopt;
  return std::string(*platforms.begin());
}

std::optional<std::string> detect(MeetingSource source) {
  switch (source) {
    case MeetingSource::chrome:
    case MeetingSource::safari:
    case MeetingSource::edge:
    case MeetingSource::brave:
    case MeetingSource::arc:
    case MeetingSource::ego:
      break;
    default:
      return std::nullopt;
  }
  // Safari's own identifier, not the web-content process the source is detected by.
  const std::optional<std::string_view> identifier =
      source == MeetingSource::safari ? std::optional<std::string_view>("com.apple.Safari") : appBundleID(source);
  if (!identifier) return std::nullopt;

  const std::vector<std::int32_t> pids = RunningApplications::current().processIdentifiers(*identifier);
  if (pids.empty()) return std::nullopt;
  const auto windows = WindowServer::current().onScreenWindows();
  if (!windows) return std::nullopt;

  const std::unordered_set<std::int32_t> owners(pids.begin(), pids.end());
  std::vector<std::string> titles;
  for (const WindowRecord& window : *windows) {
    // A window whose owner or title is unknown is passed over; if no title remains, hint() gets an
    // empty list and gives none.
    if (window.ownerPID && owners.contains(*window.ownerPID) && window.name) titles.push_back(*window.name);
  }
  return hint(titles);
}

}  // namespace vorn::BrowserPlatformHint
