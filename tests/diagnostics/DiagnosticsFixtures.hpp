#pragma once
// Instants from UTC calendar fields; entries whose archive shows each way an entry is
// written (nothing, stored, deflated, a name beyond ASCII); and the zlib inflate the
// tests read payloads back with.

#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Diagnostics/ZipArchive.hpp"
#include "Infra/Date.hpp"

namespace vorn::testing {

// The instant of a UTC calendar time.
inline Date utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  const sys_seconds instant =
      sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
      minutes{minute} + seconds{second};
  return Date::fromSecondsSince1970(static_cast<double>(instant.time_since_epoch().count()));
}

inline std::string randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Lines like the program's own log, which compress well.
inline std::string jsonLines(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += R"({"ts":"2025-03-07T09:05:)" + std::to_string(10 + i % 50) +
            R"(.123Z","level":"info","cat":"capture","event":"segment.rotated","meta":{"index":)" +
            std::to_string(i) + "}}\n";
  }
  return text;
}

inline std::vector<ZipArchive::Entry> sampleEntries() {
  const Date modified = utc(2025, 3, 7, 9, 5, 3);
  return {
      {"Vorn-diagnostics/empty.txt", "", modified},
      {"Vorn-diagnostics/crashes/random.bin", randomBytes(4096, 7), modified},
      {"Vorn-diagnostics/logs/vorn.jsonl", jsonLines(200), modified},
      {"Vorn-diagnostics/会议-é.json", "{\"名\":\"值\"}", modified},
  };
}

// The raw DEFLATE stream `compressed` inflated; none when it is not a whole valid stream
// of exactly `size` bytes.
inline std::optional<std::string> inflateRaw(std::string_view compressed, std::size_t size) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) return std::nullopt;
  std::string output(size + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  int result = inflate(&stream, Z_FINISH);
  std::size_t produced = stream.total_out;
  bool consumedAll = stream.avail_in == 0;
  inflateEnd(&stream);
  if (result != Z_STREAM_END || produced != size || !consumedAll) return std::nullopt;
  output.resize(produced);
  return output;
}

}  // namespace vorn::testing
