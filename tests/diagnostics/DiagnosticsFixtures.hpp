#pragma once
// Instants from UTC calendar fields; entries whose archive shows each way an entry is
// written (nothing, stored, deflated, a name beyond ASCII); the zlib inflate the tests
// read payloads back with, and a plain unpacker of whole archives; shell commands for the
// real ZIP readers; the umask every test of the program runs under.

#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "Diagnostics/ZipArchive.hpp"
#include "Infra/Date.hpp"

namespace vorn::testing {

// Every test of this program lays out its folders as a umask of 022 makes them, whatever
// the umask it was started with: the archive refuses to walk a folder that group members
// may write, as a umask of 002 would make them.
class FolderModesOf022 : public ::testing::Environment {
 public:
  void SetUp() override { ::umask(022); }
};
inline ::testing::Environment* const kFolderModes = ::testing::AddGlobalTestEnvironment(new FolderModesOf022);

// The instant of a UTC calendar time.
inline Date utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  using namespace std::chrono;
  const sys_seconds instant =
      sys_days{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}} + hours{hour} +
      minutes{minute} + seconds{second};
  return Date::fromSecondsSince1970(static_cast<double>(instant.time_since_epoch().count()));
}

// Sets the file's content modification date.
inline void setModified(const std::filesystem::path& file, Date modified) {
  const auto since1970 = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(modified.timeIntervalSince1970()));
  std::filesystem::last_write_time(
      file, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since1970)));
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

struct UnpackedEntry {
  std::string name;
  std::string data;
  std::uint16_t dosTime = 0;
  std::uint16_t dosDate = 0;
};

// Every entry of an archive by its local headers, in archive order, payloads inflated;
// stops at the first record that is no local header or whose payload does not inflate.
inline std::vector<UnpackedEntry> unpack(const std::string& zip) {
  auto le = [&](std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(zip.at(at + i));
    return value;
  };
  std::vector<UnpackedEntry> entries;
  for (std::size_t at = 0; at + 30 <= zip.size() && le(at, 4) == 0x04034B50;) {
    const std::uint32_t method = le(at + 8, 2);
    const std::uint32_t compressed = le(at + 18, 4);
    const std::uint32_t size = le(at + 22, 4);
    const std::uint32_t nameLength = le(at + 26, 2);
    UnpackedEntry entry{zip.substr(at + 30, nameLength), {}, static_cast<std::uint16_t>(le(at + 10, 2)),
                        static_cast<std::uint16_t>(le(at + 12, 2))};
    const std::string payload = zip.substr(at + 30 + nameLength, compressed);
    if (method == 8) {
      std::optional<std::string> data = inflateRaw(payload, size);
      if (!data) break;
      entry.data = std::move(*data);
    } else {
      entry.data = payload;
    }
    entries.push_back(std::move(entry));
    at += 30 + nameLength + compressed;
  }
  return entries;
}

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command, standard error joined to its output.
inline Output run(const std::string& command) {
  Output output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.text.append(buffer, n);
  int status = ::pclose(pipe);
  output.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

inline bool hasTool(const char* name) { return run(std::string("command -v ") + name).status == 0; }

inline std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace vorn::testing
