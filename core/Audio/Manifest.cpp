/*
 * Builds the journal's lines as text and appends them to its file. The builders hold the fixed
 * keys as literals, pass caller strings through appendJsonQuoted() and return a line without its
 * line feed, which append() adds. append() opens and closes the file on each call, so nothing is
 * kept between lines; once a line is written, flush and close errors are swallowed.
 */
#include "Audio/Manifest.hpp"

#include <charconv>
#include <cmath>
#include <memory>

#include "Infra/JSON/JsonQuoting.hpp"
#include "Platform/FileIO.hpp"

namespace vorn::Manifest {

std::string wallTimeText(double seconds) {
  if (!std::isfinite(seconds)) return "0.0";
  // Fixed notation runs long: the largest double has 309 digits and 5e-324 takes 326 characters,
  // and both fit.
  char buffer[400];
  // Fixed notation, shortest round trip: never "1.7e+09".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  if (error != std::errc()) return "0.0";
  std::string text(buffer, end);
  // A whole number such as 1700000000 comes out without a point and becomes 1700000000.0.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string captureLine(std::string_view source, bool echoCancellation, bool privateListening) {
  std::string line = R"({"event":"capture","source":)";
  appendJsonQuoted(line, source);
  line += R"(,"echoCancellation":)";
  line += echoCancellation ? "true" : "false";
  line += R"(,"privateListening":)";
  line += privateListening ? "true" : "false";
  line += "}";
  return line;
}

std::string anchorLine(std::string_view track, std::uint64_t hostTime) {
  std::string line = R"({"event":"anchor","track":)";
  appendJsonQuoted(line, track);
  line += R"(,"hostTime":)";
  line += std::to_string(hostTime);
  line += "}";
  return line;
}

std::string eventLine(std::string_view event, double wallTime) {
  std::string line = R"({"event":)";
  appendJsonQuoted(line, event);
  line += R"(,"wallTime":)";
  line += wallTimeText(wallTime);
  line += "}";
  return line;
}

std::string eventLine(std::string_view event, double wallTime, std::uint64_t hostTime) {
  std::string line = eventLine(event, wallTime);
  // Drops the closing brace to reopen the finished object, so the shorter overload must keep
  // ending in one.
  line.pop_back();
  line += R"(,"hostTime":)";
  line += std::to_string(hostTime);
  line += "}";
  return line;
}

void append(const std::filesystem::path& directory, std::string_view line, bool flush) {
  std::string bytes(line);
  bytes += '\n';
  // Append or create: a journal that cannot be opened for appending must never be
  // replaced by the one new line, which would lose every line before it.
  std::unique_ptr<WritableFile> file =
      FileIO::current().open(directory / std::string(kFileName), FileIO::Open::appendOrCreate);
  // Must be read before the write: it is the length to cut back to when the write fails.
  const std::uint64_t before = file->size();
  try {
    file->write(bytes);
  } catch (...) {
    try {
      file->truncate(before);
    } catch (...) {
    }
    throw;
  }
  if (flush) {
    try {
      file->flush();
    } catch (...) {
    }
  }
  try {
    file->close();
  } catch (...) {
  }
}

}  // namespace vorn::Manifest
