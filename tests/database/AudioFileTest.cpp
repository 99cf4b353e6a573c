// The audio-file reader over the recorder's segment formats.

#include <fstream>

#include <gtest/gtest.h>

#include "support/CafFiles.hpp"
#include "Platform/AudioFile.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using testing::TempFolder;

TEST(AudioFile, ReadsTheRecordersSegmentFormats) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> write;
    // Holds the frame count, then the sample rate, then the channels, while the writers take the
    // rate before the count. The stereo case has 110250 frames at 44100 per second, which is 2.5
    // seconds.
    AudioFileInfo expected;
  };
  const Case cases[] = {
      {"PCM mono", [](auto& f) { caf::writePCM(f, 48000, 48000); }, {48000, 48000, 1}},
      {"PCM stereo", [](auto& f) { caf::writePCM(f, 44100, 110250, 2); }, {110250, 44100, 2}},
      {"PCM cut short by a crash", [](auto& f) { caf::writePCM(f, 48000, 480000, 1, true); }, {480000, 48000, 1}},
      {"FLAC", [](auto& f) { caf::writeFLAC(f, 48000, 192000); }, {192000, 48000, 1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own file.
    auto file = folder.path() / ("track-mic-" + std::to_string(n++) + ".caf");
    c.write(file);
    auto info = AudioFile::system().info(file);
    // Stops here on an unreadable file, because the next line dereferences the result.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, c.expected);
  }
}

TEST(AudioFile, AnythingElseIsUnreadable) {
  TempFolder folder;
  std::ofstream(folder.path() / "noise.caf") << "not audio at all";
  EXPECT_FALSE(AudioFile::system().info(folder.path() / "noise.caf").has_value());
  EXPECT_FALSE(AudioFile::system().info(folder.path() / "missing.caf").has_value());
  // A folder is reported as unreadable like a missing file, without an exception.
  EXPECT_FALSE(AudioFile::system().info(folder.path()).has_value());

  // 441 frames at 44100 per second last 0.01 seconds. A rate of zero gives no duration at all
  // instead of a division by zero.
  EXPECT_EQ((AudioFileInfo{441, 44100, 1}.seconds()), 0.01);
  EXPECT_FALSE((AudioFileInfo{441, 0, 1}.seconds()).has_value());
}

}  // namespace
}  // namespace vorn
