#pragma once
// Standard Base64 (RFC 4648 alphabet, padded with "="), for bytes stored inside text:
// data values in the user defaults, secrets in their file, the server's cursors.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::Base64 {

std::string encode(std::string_view bytes);

// Strict: only the standard alphabet, padded to a multiple of four, no line breaks or
// blanks, nothing after the padding. None for anything else.
std::optional<std::string> decode(std::string_view text);

}  // namespace vorn::Base64
