/*
 * Checks how the recording and playback streams of a PulseAudio server are folded into one record
 * per process. Small builders make the stream infos and the expected records, so each entry shows
 * just what sets it apart. The client list is passed as a function that counts its calls, since it
 * should be queried only when a stream's own properties do not identify its process.
 */
#include <gtest/gtest.h>

#include "Platform/Linux/Pulse/PulseAudioProcesses.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using pulse::ClientInfo;
using pulse::Properties;
using pulse::SinkInputInfo;
using pulse::SourceOutputInfo;

SourceOutputInfo recording(Properties properties, bool corked = false, std::optional<std::uint32_t> client = {}) {
  return {.index = 1, .client = client, .source = 0, .name = "rec", .corked = corked, .properties = std::move(properties)};
}

SinkInputInfo playing(Properties properties, bool corked = false, std::optional<std::uint32_t> client = {}) {
  return {.index = 2, .client = client, .sink = 0, .name = "play", .corked = corked, .properties = std::move(properties)};
}

// isRunning follows from the two directions, so a process whose streams are all corked is still
// listed, with all three flags false.
AudioProcessRecord record(std::int32_t pid, std::string bundleID, bool input, bool output) {
  return {.pid = pid, .bundleID = std::move(bundleID), .isRunning = input || output, .isRunningInput = input,
          .isRunningOutput = output};
}

TEST(PulseAudioProcessesTest, OneRecordPerProcessInOrderOfFirstAppearance) {
  testing::TempFolder proc;  // no process has a Flatpak sandbox here
  int clientQueries = 0;
  const auto clients = [&] {
    ++clientQueries;
    return std::vector<ClientInfo>{
        {.index = 7, .name = "Zoom", .properties = {{"application.process.id", "300"}, {"application.process.binary", "zoom"}}},
    };
  };
  const std::vector<SourceOutputInfo> inputs{
      recording({{"application.process.id", "100"}, {"application.process.binary", "slack"}}),
      recording({{"application.process.id", "200"}, {"application.id", "com.electron.lark.iron.helper"}}, true),
      recording({}, false, 7),  // everything from its client
      recording({{"application.process.id", "400"}}),  // nothing names it: left out
  };
  // Processes 200 and 100 appear here in the reverse order of the recordings, which must not
  // change the result: recordings are counted first, and only 500 and the stream without a usable
  // id are new.
  const std::vector<SinkInputInfo> outputs{
      playing({{"application.process.id", "200"}, {"application.id", "com.electron.lark.iron.helper"}}),
      playing({{"application.process.id", "100"}, {"application.process.binary", "slack"}}),
      playing({{"application.process.id", "500"}, {"application.process.binary", "mpv"}}, true),
      playing({{"application.process.id", "not a number"}, {"application.process.binary", "chrome"}}),
  };
  // Known programs get a bundle ID, as slack does, while mpv keeps its binary name. An id that is
  // not a number leaves pid empty but does not drop the record.
  const std::vector<AudioProcessRecord> expected{
      record(100, "com.tinyspeck.slackmacgap", true, true),
      record(200, "com.electron.lark.iron.helper", false, true),  // its recording is corked
      record(300, "us.zoom.xos", true, false),
      record(500, "mpv", false, false),
      {.pid = std::nullopt, .bundleID = "com.google.Chrome", .isRunning = true, .isRunningInput = false,
       .isRunningOutput = true},
  };
  EXPECT_EQ(pulse::audioProcessRecords(inputs, outputs, clients, proc.path()), expected);
  EXPECT_EQ(clientQueries, 1) << "asked once, and only for the stream that needed it";

  // Reset so that the second count stands alone: with no streams, the clients must not be queried
  // at all.
  clientQueries = 0;
  EXPECT_TRUE(pulse::audioProcessRecords({}, {}, clients, proc.path()).empty());
  EXPECT_EQ(clientQueries, 0);
}

}  // namespace
}  // namespace vorn
