#pragma once
// The four filter tabs of the library list, each accepting meetings by their source.
// The raw value is the case name.

#include <array>
#include <string>
#include <string_view>

#include "Infra/JSON/RawValueEnum.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn {

enum class LibraryTab { all, meetings, recordings, imports };

template <>
struct RawValues<LibraryTab> {
  static constexpr std::array<std::string_view, 4> texts{"all", "meetings", "recordings", "imports"};
};

// Localized "All", "Meetings", "Recordings", "Imports".
std::string displayName(LibraryTab tab);

// all: every source; meetings: the detected sources; recordings: `manual`; imports: `imported`.
bool accepts(LibraryTab tab, MeetingSource source);

}  // namespace vorn
