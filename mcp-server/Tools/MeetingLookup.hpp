#pragma once
// The two reads by which the tools turn a meeting ID prefix into meetings. Each is one
// read transaction on the library; database errors are thrown unchanged.

#include <string_view>
#include <vector>

#include "Infra/Database/AppDatabase.hpp"
#include "Infra/UUID.hpp"
#include "Models/Meeting.hpp"

namespace vorn::MeetingLookup {

// The ids of the meetings whose identifier begins with `prefix` (upper-cased; "\", "%"
// and "_" match only themselves), in ascending order, at most 10. None for an empty
// prefix, without touching the database.
std::vector<UUID> resolveMeetingIDs(const AppDatabase& db, std::string_view prefix);
// The meetings of `ids` that exist, in the order of `ids`.
std::vector<Meeting> meetings(const AppDatabase& db, const std::vector<UUID>& ids);

}  // namespace vorn::MeetingLookup
