// One application's track with half the machine's cores kept busy, as a desktop is during
// a call, on PulseAudio and on PipeWire (AppTrackPulseCheck.hpp says what is checked, and
// what alone excuses a run). A test executable of its own, run alone: the load must not
// slow the rest of the suite, and the rest of the suite must not add to the load.

#include "AppTrackPulseCheck.hpp"

namespace vorn {
namespace {

using testing::BusyLoops;
using testing::Players;

class AppTrackUnderLoadPulseTest : public testing::AppTrackPulseTest {};

INSTANTIATE_TEST_SUITE_P(Players, AppTrackUnderLoadPulseTest,
                         ::testing::Values(Players{"PulseAudio", 200, BusyLoops::halfTheCores()},
                                           Players{"PipeWire", 20, BusyLoops::halfTheCores()},
                                           Players{"PipeWire", 200, BusyLoops::halfTheCores()}),
                         [](const auto& info) { return info.param.name(); });

TEST_P(AppTrackUnderLoadPulseTest, EveryPieceOfTheToneIsThereAndWhereItWasHeard) {
  checkEveryPieceOfTheToneIsThereAndWhereItWasHeard();
}

}  // namespace
}  // namespace vorn
