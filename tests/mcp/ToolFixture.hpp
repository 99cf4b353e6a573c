#pragma once
// A small library for the tool tests, written through the core's own write operations,
// and the means to run a tool on it in a given time zone and compare its text with an
// expectation written as a template (see expand()).
//
// Meetings (ids fixed; times given in Asia/Shanghai, UTC+8):
//   M1 3A074B9A "Weekly sync" zoom, done, added 2026-07-02 09:30, 42m05s; three speakers
//      (我 = the user, Anna = a known voice, 发言人 1), a summary, two open items and one
//      done, a board.
//   M2 7C1D2E3F "Pricing review" imported 2026-07-03 10:00, recorded 2026-06-20 15:00,
//      one speaker, no summary; its transcript mentions pricing.
//   M3 3A074B00 "Design crit\r\nB\tC " manual, still transcribing, added 2026-07-01
//      08:00, no transcript (shares the prefix 3A074B with M1).
//   M4 9F000001 "Offsite" teams, failed ("disk\nfull "), added 2026-06-15 12:00, 1h00m;
//      an empty summary with one open item assigned to "A_B team", no transcript.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include "Protocol/MCPTool.hpp"
#include "Tools/ContextProvider.hpp"
#include "Tools/ToolContext.hpp"

namespace vorn::test {

inline constexpr const char* kM1 = "3A074B9A-1111-4222-8333-444455556666";
inline constexpr const char* kM2 = "7C1D2E3F-1111-4222-8333-444455556666";
inline constexpr const char* kM3 = "3A074B00-1111-4222-8333-444455556666";
inline constexpr const char* kM4 = "9F000001-1111-4222-8333-444455556666";
inline constexpr const char* kDeck = "E0000001-0000-4000-8000-000000000001";
inline constexpr const char* kRoom = "E0000002-0000-4000-8000-000000000002";
inline constexpr const char* kNotes = "E0000003-0000-4000-8000-000000000003";
inline constexpr const char* kOffsite = "E0000004-0000-4000-8000-000000000004";
inline constexpr const char* kAnna = "AAAA0001-0000-4000-8000-000000000001";
inline constexpr const char* kBob = "BBBB0002-0000-4000-8000-000000000002";

// The two zones every table runs in.
inline const std::vector<std::string> kZones{"Asia/Shanghai", "Europe/Berlin"};

// Writes the library described above into `db`.
void writeLibrary(const AppDatabase& db);
// The voiceprint file's people: Anna (heard in M1), Bob (never heard).
std::vector<Voiceprint> people();

// The library in one zone, with a tool of it.
// While it lives, the process's default time zone is `zone` (the export renders in it,
// as the server's does in its own); the previous one comes back after.
struct ToolFixture {
  explicit ToolFixture(const std::string& zone, std::vector<Voiceprint> voiceprints = people());
  ~ToolFixture();
  ToolFixture(const ToolFixture&) = delete;
  ToolFixture& operator=(const ToolFixture&) = delete;

  // The text of one call, or "ERROR: " and the ToolError's message.
  std::string call(const MCPTool& tool, const std::string& arguments) const;
  // `expected` with its placeholders filled for this zone: {tz} the zone note, and {M1},
  // {M2}, {M3}, {M4}, {M2rec} (M2's recording time) the meetings' local times.
  std::string expand(const std::string& expected) const;

  std::string zone;
  ToolContext context;
  std::function<const ToolContext&()> provider;

 private:
  std::unique_ptr<icu::TimeZone> previousZone_;
};

// One row of a tool's table: the call's arguments and the expected text (a template for
// ToolFixture::expand; an error reads "ERROR: " and its message).
struct ToolCase {
  const char* name;
  const char* arguments;
  std::string expected;
};

// Runs every row in every zone of kZones; a failure names the zone and the row.
void expectTable(MCPTool (*make)(ContextProvider), const std::vector<ToolCase>& rows);

}  // namespace vorn::test
