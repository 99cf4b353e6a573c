// The place of a stored session path under the current library's sessions folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Infra/SessionPlace.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Candidates are formed by putting what follows a "sessions" component under root, and one counts
// only if it exists there. The last such component is tried before earlier ones.
TEST(SessionPlace, AStoredPathIsFoundByWhatFollowsItsSessionsFolder) {
  testing::TempFolder temp;
  const fs::path root = temp / "library" / "sessions";
  fs::create_directories(root / "A" / "audio");
  // A session folder itself named "sessions" makes the earlier component matter: for
  // gone/sessions/B/audio the last component gives root/B/audio, which is absent, and the earlier
  // one gives root/sessions/B/audio, which exists.
  fs::create_directories(root / "sessions" / "B" / "audio");
  fs::create_directories(temp / "still here" / "sessions" / "C" / "audio");
  // This folder is not created, so paths below it stand for a library that has moved away.
  const std::string gone = (temp / "gone" / "sessions").string();
  const struct {
    const char* name;
    std::string stored;
    // Empty when no candidate exists, and also when the stored path still exists as written: a
    // path that works is not redirected.
    std::optional<fs::path> place;  // under()
    // Equals place when there is one, otherwise the stored path as it was given, even if nothing
    // exists there.
    fs::path resolved;              // resolve()
  } rows[] = {
      {"moved", gone + "/A/audio", root / "A" / "audio", root / "A" / "audio"},
      {"a trailing separator", gone + "/A/audio/", root / "A" / "audio", root / "A" / "audio"},
      {"the session folder itself", gone + "/A", root / "A", root / "A"},
      {"the last sessions component first", gone + "/x/sessions/A/audio", root / "A" / "audio", root / "A" / "audio"},
      {"an earlier one when the last leads nowhere", gone + "/sessions/B/audio", root / "sessions" / "B" / "audio",
       root / "sessions" / "B" / "audio"},
      {"not at its place either", gone + "/Z/audio", std::nullopt, gone + "/Z/audio"},
      {"no sessions component", (temp / "gone" / "A" / "audio").string(), std::nullopt,
       temp / "gone" / "A" / "audio"},
      {"nothing after it", gone, std::nullopt, gone},
      {"relative", "sessions/A/audio", std::nullopt, "sessions/A/audio"},
      {"already in this library", (root / "A" / "audio").string(), std::nullopt, root / "A" / "audio"},
      {"there where it names, elsewhere", (temp / "still here" / "sessions" / "C" / "audio").string(), std::nullopt,
       temp / "still here" / "sessions" / "C" / "audio"},
      {"dot-dot cannot climb out", gone + "/../../../etc/sessions/../../A/audio", std::nullopt,
       gone + "/../../../etc/sessions/../../A/audio"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(SessionPlace::under(row.stored, root), row.place);
    EXPECT_EQ(SessionPlace::resolve(row.stored, root), row.resolved);
  }
}

}  // namespace
}  // namespace vorn
