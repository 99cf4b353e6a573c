// One application's track with half the machine's cores kept busy, as a desktop is during
// a call, on PulseAudio and on PipeWire (AppTrackPulseCheck.hpp says what is checked, and
// what alone excuses a run). A test executable of its own, run alone: the load must not
// slow the rest of the suite, and the rest of the suite must not add to the load. The
// live view's pace is here too, idle: it is held to a second, which the suite's own load
// would make the machine's and not the engine's.
//
// Only cases whose every failure is the tap's are here. With a 20-ms player on a busy
// PipeWire, the server now and then gives the tap's own monitor of the stream a dropout
// that neither the room nor the listener's monitor of the stream has: no listener can see
// it, so no run can be excused for it, and it fails about one run in seventy. That case is
// measured by app-track-campaign (PipeWire_20ms_<n>busy), which reports its rate.


#include "AppTrackEdgesCheck.hpp"
#include "AppTrackLiveCheck.hpp"
#include "AppTrackStartCheck.hpp"
#include "AppTrackStopCheck.hpp"

namespace vorn {
namespace {

using testing::BusyLoops;
using testing::Players;

class AppTrackUnderLoadPulseTest : public testing::AppTrackPulseTest {};

// Besides one stream, an application with twenty: the tone on one and silence on the
// others, as a browser's idle tabs play beside the call, with three quarters of the cores
// busy, where some stream is held back at nearly every moment.
INSTANTIATE_TEST_SUITE_P(Players, AppTrackUnderLoadPulseTest,
                         ::testing::Values(Players{"PulseAudio", 200, BusyLoops::halfTheCores()},
                                           Players{"PipeWire", 200, BusyLoops::halfTheCores()},
                                           Players{"PipeWire", 200,
                                                   BusyLoops::threeQuartersOfTheCores(), 20}),
                         [](const auto& info) { return info.param.name(); });

TEST_P(AppTrackUnderLoadPulseTest, EveryPieceOfTheToneIsThereAndWhereItWasHeard) {
  checkEveryPieceOfTheToneIsThereAndWhereItWasHeard();
}

// The recording stops while PipeWire, with three quarters of the cores busy, holds the
// application's stream back (AppTrackStopCheck.hpp).
class AppTrackStopUnderLoadPulseTest : public testing::AppTrackStopPulseTest {};

INSTANTIATE_TEST_SUITE_P(Players, AppTrackStopUnderLoadPulseTest,
                         ::testing::Values(Players{"PipeWire", 200,
                                                   BusyLoops::threeQuartersOfTheCores()}),
                         [](const auto& info) { return info.param.name(); });

TEST_P(AppTrackStopUnderLoadPulseTest, TheTrackReachesAStopMadeWhileTheStreamIsHeldBack) {
  checkTheTrackReachesTheStop();
}

TEST_P(AppTrackStopUnderLoadPulseTest, WhatTheApplicationPlayedBeforeItQuitWhileHeldBackIsKeptOrCounted) {
  checkTheTrackKeepsWhatTheApplicationPlayedBeforeItQuit();
}

// A pause, and an application that quits and comes back, on PipeWire with three quarters
// of the cores busy (AppTrackEdgesCheck.hpp).
class AppTrackEdgesUnderLoadPulseTest : public testing::AppTrackEdgesPulseTest {};

INSTANTIATE_TEST_SUITE_P(Players, AppTrackEdgesUnderLoadPulseTest,
                         ::testing::Values(Players{"PipeWire", 200,
                                                   BusyLoops::threeQuartersOfTheCores()}),
                         [](const auto& info) { return info.param.name(); });

TEST_P(AppTrackEdgesUnderLoadPulseTest, APauseKeepsWhatPlayedBeforeItAndNothingPlayedWhilePaused) {
  checkAPauseKeepsTheCallAsItWas();
}

TEST_P(AppTrackEdgesUnderLoadPulseTest, AnApplicationThatQuitsAndComesBackLeavesNoOtherSourceInItsTrack) {
  checkAnApplicationThatQuitsLeavesNoOtherSourceInItsTrack();
}

// The start of a call on PipeWire with three quarters of the cores busy, the application's
// twenty streams all playing, the call on the newest (AppTrackStartCheck.hpp).
class AppTrackStartUnderLoadPulseTest : public testing::AppTrackStartPulseTest {};

INSTANTIATE_TEST_SUITE_P(Players, AppTrackStartUnderLoadPulseTest,
                         ::testing::Values(Players{"PipeWire", 200,
                                                   BusyLoops::threeQuartersOfTheCores(), 20}),
                         [](const auto& info) { return info.param.name(); });

TEST_P(AppTrackStartUnderLoadPulseTest, EveryTrackBeginsWithTheStart) { checkEveryTrackBeginsWithTheStart(); }

// The live view of a call's recording on an idle PipeWire, the call on the newest of the
// application's thirty-two streams, for three seconds of the recording
// (AppTrackLiveCheck.hpp): the application's live audio keeps pace with the microphone's
// while the server opens the other streams' monitors one after another (the last of them
// three to five seconds after the start), and while its bursts come.
class AppTrackLiveIdlePulseTest : public testing::AppTrackLivePulseTest {};

INSTANTIATE_TEST_SUITE_P(Players, AppTrackLiveIdlePulseTest,
                         ::testing::Values(Players{.server = "PipeWire", .latencyMs = 200, .streams = 32, .toneSeconds = 3}),
                         [](const auto& info) { return info.param.name(); });

TEST_P(AppTrackLiveIdlePulseTest, TheApplicationsLiveAudioKeepsPaceWhileItsStreamsJoin) { checkTheLiveAudioKeepsPace(); }

}  // namespace
}  // namespace vorn
