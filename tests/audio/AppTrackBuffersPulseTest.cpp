// One application's track on an idle machine, the player's buffer from 20 to 400 ms, on
// PulseAudio and on PipeWire (AppTrackPulseCheck.hpp says what is checked, and what alone
// excuses a run); and, with a 200-ms player, two recordings back to back and an output
// switch, and an application armed while the recording is paused (AppTrackEdgesCheck.hpp).

#include "AppTrackEdgesCheck.hpp"

namespace vorn {
namespace {

using testing::Players;

class AppTrackBuffersPulseTest : public testing::AppTrackPulseTest {};

INSTANTIATE_TEST_SUITE_P(Players, AppTrackBuffersPulseTest,
                         ::testing::Values(Players{"PulseAudio", 20}, Players{"PulseAudio", 100},
                                           Players{"PulseAudio", 200}, Players{"PulseAudio", 400},
                                           Players{"PipeWire", 20}, Players{"PipeWire", 100}, Players{"PipeWire", 200},
                                           Players{"PipeWire", 400}),
                         [](const auto& info) { return info.param.name(); });

TEST_P(AppTrackBuffersPulseTest, EveryPieceOfTheToneIsThereAndWhereItWasHeard) {
  checkEveryPieceOfTheToneIsThereAndWhereItWasHeard();
}

class AppTrackEdgesPulseTest : public testing::AppTrackEdgesPulseTest {};

INSTANTIATE_TEST_SUITE_P(Players, AppTrackEdgesPulseTest,
                         ::testing::Values(Players{"PulseAudio", 200}, Players{"PipeWire", 200}),
                         [](const auto& info) { return info.param.name(); });

TEST_P(AppTrackEdgesPulseTest, ARecordingStartedAsTheLastStopsHasItsLevelsThroughout) {
  checkARecordingStartedWhileTheLastStopsHasItsLevels();
}

TEST_P(AppTrackEdgesPulseTest, AnOutputSwitchKeepsTheCall) { checkAnOutputSwitchKeepsTheCall(); }

TEST_P(AppTrackEdgesPulseTest, AnApplicationArmedWhilePausedPlaysWhereItPlayed) {
  checkAnApplicationArmedWhilePausedPlaysWhereItPlayed();
}

}  // namespace
}  // namespace vorn
