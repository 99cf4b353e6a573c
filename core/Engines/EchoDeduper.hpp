#pragma once
// Echo marking. When the other side of a call comes out of the user's loudspeakers, the
// microphone hears it again and the transcript holds the same words twice at the same
// time: once as the other speaker's line and once as a line of the user. Echo marking
// finds such lines of the user and sets their echoOf to the line they repeat, so they
// stop counting as content while staying in the transcript.
//
// A line of the user is marked as the echo of the first remote line, in transcript order,
// that overlaps it by at least 1 ms and by at least 0.6 of the shorter line, and whose
// normalised recognised text is at least 0.8 similar (TextSimilarity) to the line's own;
// lines whose normalised text has fewer than 4 characters are never marked. Existing marks
// are replaced by a new match and otherwise kept, so marking twice equals marking once.
// Only recognised texts are compared, never the user's corrections. Pure; any thread.

#include <string>
#include <string_view>

#include "Models/Transcript.hpp"

namespace vorn::EchoDeduper {

// A copy of `transcript` with echoes marked. The user is the first speaker with isMe;
// without one, or without any other speaker, or without remote lines, the copy is
// unchanged. Only echoOf of the user's lines can change.
Transcript markEchoes(const Transcript& transcript);

// The text echo marking compares: lower-cased (default Unicode mapping), keeping only the
// characters whose first code point is alphabetic or numeric.
std::string normalize(std::string_view text);

}  // namespace vorn::EchoDeduper
