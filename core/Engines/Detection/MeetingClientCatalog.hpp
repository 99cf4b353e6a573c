#pragma once
// The nine conferencing clients and browsers that detection knows, one profile each,
// built once on first use (safely under concurrent first readers) and never changed.
//
// On Linux the audio processes carry identifiers resolved from the stream's own
// application id, the Flatpak id or the executable name (see ClientIdentity.hpp), so the
// same profiles recognise the Linux builds of these clients.

#include <memory>
#include <optional>
#include <vector>

#include "Engines/Detection/MeetingClientAdapter.hpp"
#include "Engines/Detection/MeetingClientProfile.hpp"

namespace vorn::MeetingClientCatalog {

const MeetingClientProfile& feishu();
const MeetingClientProfile& tencent();
const MeetingClientProfile& dingtalk();
const MeetingClientProfile& zoom();
const MeetingClientProfile& teams();
const MeetingClientProfile& chrome();
const MeetingClientProfile& ego();
const MeetingClientProfile& safari();
const MeetingClientProfile& slack();

// The nine, in the order feishu, tencent, dingtalk, zoom, teams, chrome, ego, safari, slack.
const std::vector<MeetingClientProfile>& all();

// The first profile of all() for the source; none for meet, edge, brave, arc, manual and
// imported, which have none.
std::optional<MeetingClientProfile> profile(MeetingSource source);

// One classifier per profile of all(), in the same order; a new list on every call.
std::vector<std::unique_ptr<MeetingClientAdapter>> adapters();

}  // namespace vorn::MeetingClientCatalog
