#pragma once
// Names the web-meeting platform behind a meeting detected in a browser, from the titles
// of that browser's visible windows, when they point to exactly one platform ("Microsoft
// Teams", "Google Meet", "Zoom" or "Webex"). Nothing is thrown or logged; any missing
// piece of information gives no hint. Safe on any thread.
//
// On Linux there is no window list to read, so detect() gives no hint there.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/MeetingSource.hpp"

namespace vorn::BrowserPlatformHint {

struct Signal {
  std::string_view name;
  std::vector<std::string_view> contains;  // lower case
  std::vector<std::string_view> prefixes;  // lower case
};

// The platforms and their title patterns, in order.
const std::vector<Signal>& signals();

// The one platform the titles point to (each title lower-cased, then tested for a
// contained pattern, else a prefix); none when they point to none or to several.
std::optional<std::string> hint(const std::vector<std::string>& titles);

// The hint from the on-screen windows of the source's browser; none for a source that is
// not a browser (chrome, safari, edge, brave, arc, ego), without asking the system.
std::optional<std::string> detect(MeetingSource source);

}  // namespace vorn::BrowserPlatformHint
