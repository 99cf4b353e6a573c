#pragma once
// The journal of a recording's audio folder, "manifest.jsonl": UTF-8, one compact JSON
// object per line, each ended by a line feed, in the order appended. A line's kind is its
// "event" value; a line without one is a segment record (SegmentRecord). Readers take each
// line as an object by its keys, never as fixed text.
//
// The line builders give the capture engine's own lines byte for byte: keys in the order
// shown, no spaces, wall-clock times in seconds since 1970 as the shortest decimal that
// reads back to the same double, never in exponent form ("1700000000.25",
// "1700000000.0").

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::Manifest {

inline constexpr std::string_view kFileName = "manifest.jsonl";

// {"event":"capture","source":S,"echoCancellation":B,"privateListening":B}
std::string captureLine(std::string_view source, bool echoCancellation, bool privateListening);
// {"event":"anchor","track":T,"hostTime":H}
std::string anchorLine(std::string_view track, std::uint64_t hostTime);
// {"event":E,"wallTime":T} for mute-…, unmute-…, sys-track-armed.
std::string eventLine(std::string_view event, double wallTime);
// {"event":E,"wallTime":T,"hostTime":H} for pause and resume: H is the host-clock moment
// at which the engine cut both tracks.
std::string eventLine(std::string_view event, double wallTime, std::uint64_t hostTime);

// `seconds` in the journal's time form; none of the forms JSON cannot hold (NaN and the
// infinities) is accepted: they are written as 0.0.
std::string wallTimeText(double seconds);

// Appends `line` and a line feed to the journal in `directory`, creating it when missing,
// through FileIO::current(). A write that fails part-way is cut back, so the journal never
// keeps half a line; the error is thrown. With `flush`, the line is then handed to the
// drive (a failure of that is ignored).
void append(const std::filesystem::path& directory, std::string_view line, bool flush);

}  // namespace vorn::Manifest
