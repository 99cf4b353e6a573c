/*
 * Names the library's tabs and decides which meeting sources each one shows.
 */
#include "Models/LibraryTab.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

std::string displayName(LibraryTab tab) {
  // Indexed by the enumerator's value, so the order must follow LibraryTab: recordings is 2 and
  // picks "Recordings".
  static constexpr std::array<std::string_view, 4> kKeys{"All", "Meetings", "Recordings", "Imports"};
  return VornCoreL10n::string(kKeys[static_cast<std::size_t>(tab)]);
}

bool accepts(LibraryTab tab, MeetingSource source) {
  switch (tab) {
    case LibraryTab::all: return true;
    case LibraryTab::meetings: return source != MeetingSource::manual && source != MeetingSource::imported;
    case LibraryTab::recordings: return source == MeetingSource::manual;
    case LibraryTab::imports: return source == MeetingSource::imported;
  }
  return false;
}

}  // namespace vorn
