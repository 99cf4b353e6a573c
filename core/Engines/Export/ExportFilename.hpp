#pragma once
// The base name of an export file (without extension), made from the user's file-name
// template. Pure; safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "Infra/Date.hpp"

namespace vorn::ExportFilename {

// The longest base name render() returns, in bytes: a file name may hold 255 bytes, and
// the base name must leave room for the longest extension an export gets (".txt", ".m4a").
inline constexpr std::size_t kMaxBaseNameBytes = 255 - 4;

// Replaces "{date}" with the date as yyyy-MM-dd (Gregorian, ASCII digits, the current
// time zone) and then "{title}" with the title; turns every "/" and ":" into "-"; trims
// blanks and line breaks, leading dots and blanks again; and cuts a name longer than
// kMaxBaseNameBytes at a character boundary. Never empty: a template that renders to
// nothing gives the date. Never fails.
std::string render(std::string_view templateText, Date date, std::string_view title);

}  // namespace vorn::ExportFilename
