// app-track-campaign: the application's track check of the test suite, over every cell of
// server × load × player buffer, for measuring how often a track comes out whole. A
// developer's tool, not a test: run one cell at a time, as often as wanted, with the
// machine otherwise quiet, e.g.
//
//   app-track-campaign --gtest_filter='*/PipeWire_200ms_4busy' --gtest_repeat=20
//
// Each run prints one line per recording (what AppTrackPulseCheck.hpp measures) and the
// check's verdict.

#include <thread>

#include "AppTrackPulseCheck.hpp"

namespace vorn {
namespace {

using testing::BusyLoops;
using testing::Players;

class AppTrackCampaign : public testing::AppTrackPulseTest {};

std::vector<Players> everyCell() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Players> cells;
  for (const char* server : {"PipeWire", "PulseAudio"}) {
    for (const unsigned loops : {0u, 2u, BusyLoops::halfTheCores(), std::max(1u, cores * 3 / 4)}) {
      for (const int buffer : {20, 100, 200, 400}) cells.push_back({server, buffer, loops});
    }
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Cells, AppTrackCampaign, ::testing::ValuesIn(everyCell()), [](const auto& info) {
  return info.param.name() + "_" + std::to_string(info.param.busyLoops) + "busy";
});

TEST_P(AppTrackCampaign, EveryPieceOfTheToneIsThereAndWhereItWasHeard) {
  checkEveryPieceOfTheToneIsThereAndWhereItWasHeard();
}

}  // namespace
}  // namespace vorn
