#pragma once
// A text as a JSON string with the fewest escapes, the form of the log lines and of any
// other JSON written outside the JsonCoding types: '"' and '\' escaped with a backslash,
// tab, line feed and carriage return as \t \n \r, every other character below U+0020 as
// \u00xx (lower-case hex), everything else as its own UTF-8 bytes. Bytes that are not
// valid UTF-8 become U+FFFD, one for each maximal ill-formed part, so the result is always
// valid UTF-8. Pure; safe on any thread.
//
// The model types' JSON forms are written by JsonWriter, whose escapes differ.

#include <string>
#include <string_view>

namespace vorn {

// Appends `text` to `out`, quotes included.
void appendJsonQuoted(std::string& out, std::string_view text);

}  // namespace vorn
