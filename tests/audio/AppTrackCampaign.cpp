// app-track-campaign: the application's track check of the test suite, over every cell of
// server × load × player buffer, for measuring how often a track comes out whole. A
// developer's tool, not a test: run one cell at a time, as often as wanted, with the
// machine otherwise quiet, e.g.
//
//   app-track-campaign --gtest_filter='*/PipeWire_200ms_4busy' --gtest_repeat=20
//   app-track-campaign --gtest_filter='ManyCells/*/PipeWire_20streams_6busy' --gtest_repeat=10
//   app-track-campaign --gtest_filter='StartCells/*/PipeWire_20streams_6busy' --gtest_repeat=5
//   app-track-campaign --gtest_filter='LongCallCells/*/PipeWire_20streams_6busy' --gtest_repeat=3
//   app-track-campaign --gtest_filter='LiveCells/*/PipeWire_20streams_6busy_oneClientLeft' --gtest_repeat=3
//
// Each run prints one line per recording (what AppTrackPulseCheck.hpp measures) and the
// check's verdict, and the end how often each cell failed. The test suite leaves out the
// cells whose failures may be the server's alone (AppTrackUnderLoadPulseTest.cpp says
// which); here their rate is what is measured.

#include <cstdio>
#include <map>

#include "AppTrackEdgesCheck.hpp"
#include "AppTrackLiveCheck.hpp"
#include "AppTrackStartCheck.hpp"
#include "AppTrackStopCheck.hpp"

namespace vorn {
namespace {

using testing::BusyLoops;
using testing::Players;

class AppTrackCampaign : public testing::AppTrackPulseTest {};

std::vector<Players> everyCell() {
  std::vector<Players> cells;
  for (const char* server : {"PipeWire", "PulseAudio"}) {
    for (const unsigned loops : {0u, 2u, BusyLoops::halfTheCores(), BusyLoops::threeQuartersOfTheCores()}) {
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

// The application with many streams: one plays the tone, the others silence, as a
// browser's idle tabs do. A 200-ms player, idle and with three quarters of the cores busy.
class AppTrackManyStreamsCampaign : public testing::AppTrackPulseTest {};

std::vector<Players> manyCells() {
  std::vector<Players> cells;
  for (const char* server : {"PipeWire", "PulseAudio"}) {
    for (const unsigned loops : {0u, BusyLoops::threeQuartersOfTheCores()}) {
      for (const int streams : {1, 5, 20, 32}) cells.push_back({server, 200, loops, streams});
    }
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(ManyCells, AppTrackManyStreamsCampaign, ::testing::ValuesIn(manyCells()),
                         [](const auto& info) {
                           return info.param.server + "_" + std::to_string(info.param.streams) + "streams_" +
                                  std::to_string(info.param.busyLoops) + "busy";
                         });

TEST_P(AppTrackManyStreamsCampaign, EveryPieceOfTheToneIsThereAndWhereItWasHeard) {
  checkEveryPieceOfTheToneIsThereAndWhereItWasHeard();
}

// A long call, for the dropouts a 10-s tone rarely meets: five minutes of the tone on the
// newest of twenty streams (or on one alone), with three quarters of the cores busy and
// with all of them. Each run's line counts the runs of zeros in the track, which of them
// the room missed too and which the stream itself did not have, and what the tap dropped.
// A busy PipeWire hands each recording of a stream dropouts of its own, as a quantum of
// exact zeros: a call in which the tap's monitor alone got one fails, and nothing in the
// track tells that from a fault of the tap (one call in 41 measured).
class AppTrackLongCallCampaign : public testing::AppTrackPulseTest {};

std::vector<Players> longCallCells() {
  std::vector<Players> cells;
  for (const unsigned loops : {BusyLoops::threeQuartersOfTheCores(), BusyLoops::cores()}) {
    for (const int streams : {20, 1}) cells.push_back({"PipeWire", 200, loops, streams, 300});
  }
  cells.push_back({"PulseAudio", 200, BusyLoops::threeQuartersOfTheCores(), 20, 300});
  return cells;
}

INSTANTIATE_TEST_SUITE_P(LongCallCells, AppTrackLongCallCampaign, ::testing::ValuesIn(longCallCells()),
                         [](const auto& info) {
                           return info.param.server + "_" + std::to_string(info.param.streams) + "streams_" +
                                  std::to_string(info.param.busyLoops) + "busy";
                         });

TEST_P(AppTrackLongCallCampaign, EveryRunOfZerosIsTheStreamsOrCounted) { checkEveryRunOfZerosIsTheStreamsOrCounted(); }

// The stop while the server holds the stream back (or, where it does not within 15 s, at
// random): idle, half and three quarters of the cores busy, a 20- and a 200-ms player.
class AppTrackStopCampaign : public testing::AppTrackStopPulseTest {};
using Moment = testing::AppTrackStopPulseTest::Moment;

std::vector<Players> stopCells() {
  std::vector<Players> cells;
  for (const char* server : {"PipeWire", "PulseAudio"}) {
    for (const unsigned loops : {0u, BusyLoops::halfTheCores(), BusyLoops::threeQuartersOfTheCores()}) {
      for (const int buffer : {20, 200}) cells.push_back({server, buffer, loops});
    }
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(StopCells, AppTrackStopCampaign, ::testing::ValuesIn(stopCells()), [](const auto& info) {
  return info.param.name() + "_" + std::to_string(info.param.busyLoops) + "busy";
});

// Only a busy PipeWire holds a stream back; elsewhere the stop comes when it comes.
testing::AppTrackStopPulseTest::Moment stopMoment(const Players& cell) {
  return cell.server == "PipeWire" && cell.busyLoops > 0 ? Moment::whileHeld : Moment::whenever;
}

TEST_P(AppTrackStopCampaign, TheTrackReachesTheStop) { checkTheTrackReachesTheStop(stopMoment(GetParam())); }

TEST_P(AppTrackStopCampaign, TheTrackKeepsWhatTheApplicationPlayedBeforeItQuit) {
  checkTheTrackKeepsWhatTheApplicationPlayedBeforeItQuit(stopMoment(GetParam()));
}

// The edges of a recording (AppTrackEdgesCheck.hpp), idle and with three quarters of the
// cores busy, a 200-ms player, the application with one stream or twenty. Each run prints
// its figures on an "edge:" line.
class AppTrackEdgesCampaign : public testing::AppTrackEdgesPulseTest {};

std::vector<Players> edgeCells() {
  std::vector<Players> cells;
  for (const char* server : {"PipeWire", "PulseAudio"}) {
    for (const unsigned loops : {0u, BusyLoops::threeQuartersOfTheCores()}) {
      for (const int streams : {1, 20}) cells.push_back({server, 200, loops, streams});
    }
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(EdgeCells, AppTrackEdgesCampaign, ::testing::ValuesIn(edgeCells()), [](const auto& info) {
  return info.param.name() + "_" + std::to_string(info.param.busyLoops) + "busy";
});

TEST_P(AppTrackEdgesCampaign, Pause) { checkAPauseKeepsTheCallAsItWas(); }
TEST_P(AppTrackEdgesCampaign, BackToBack) { checkARecordingStartedWhileTheLastStopsHasItsLevels(); }
TEST_P(AppTrackEdgesCampaign, Quit) { checkAnApplicationThatQuitsLeavesNoOtherSourceInItsTrack(); }
TEST_P(AppTrackEdgesCampaign, OutputSwitch) { checkAnOutputSwitchKeepsTheCall(); }

// The start of a recording (AppTrackStartCheck.hpp): an application with 1, 5, 20 or 32
// streams playing before the start, the call on the newest, on both servers, idle and with
// three quarters of the cores busy; and with several streams, every one a tone of its own.
// PipeWire's players have 200-ms buffers, PulseAudio's 50-ms ones. Each run prints its
// figures on a "start:" line.
class AppTrackStartCampaign : public testing::AppTrackStartPulseTest {};
class AppTrackStartEveryStreamCampaign : public testing::AppTrackStartPulseTest {};

std::vector<Players> startCells(std::initializer_list<int> streamCounts) {
  std::vector<Players> cells;
  for (const char* server : {"PipeWire", "PulseAudio"}) {
    for (const unsigned loops : {0u, BusyLoops::threeQuartersOfTheCores()}) {
      for (const int streams : streamCounts) {
        cells.push_back({server, std::string(server) == "PipeWire" ? 200 : 50, loops, streams});
      }
    }
  }
  return cells;
}

std::string startCellName(const ::testing::TestParamInfo<Players>& info) {
  return info.param.server + "_" + std::to_string(info.param.streams) + "streams_" +
         std::to_string(info.param.busyLoops) + "busy" + (info.param.oneClientLeft ? "_oneClientLeft" : "");
}

INSTANTIATE_TEST_SUITE_P(StartCells, AppTrackStartCampaign, ::testing::ValuesIn(startCells({1, 5, 20, 32})),
                         startCellName);
INSTANTIATE_TEST_SUITE_P(StartCells, AppTrackStartEveryStreamCampaign, ::testing::ValuesIn(startCells({5, 20, 32})),
                         startCellName);

TEST_P(AppTrackStartCampaign, CallOnTheNewestStream) { checkEveryTrackBeginsWithTheStart(); }
TEST_P(AppTrackStartEveryStreamCampaign, EveryStreamItsOwnTone) {
  checkEveryTrackBeginsWithTheStart(testing::AppTrackStartPulseTest::Tones::onEveryStream);
}

// The live view of a recording (AppTrackLiveCheck.hpp): the call on the newest of 1, 20 or
// 32 streams, and on the newest of twenty on a server with one client slot left, on both
// servers, idle and with three quarters of the cores busy, the players' buffers as the
// start cells'. Each run prints its figures on a "live:" line.
class AppTrackLiveCampaign : public testing::AppTrackLivePulseTest {};

std::vector<Players> liveCells() {
  std::vector<Players> cells = startCells({1, 20, 32});
  for (Players full : startCells({20})) {
    full.oneClientLeft = true;
    cells.push_back(full);
  }
  return cells;
}

INSTANTIATE_TEST_SUITE_P(LiveCells, AppTrackLiveCampaign, ::testing::ValuesIn(liveCells()), startCellName);

TEST_P(AppTrackLiveCampaign, TheApplicationsLiveAudioKeepsPace) { checkTheLiveAudioKeepsPace(); }

// Counts each cell's runs over every repetition, and prints at the end how many passed,
// failed and were skipped (every run held back longer than the server keeps).
class CellRates : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    Counts& counts = cells_[info.name()];
    const ::testing::TestResult& result = *info.result();
    if (result.Skipped()) {
      ++counts.skipped;
    } else if (result.Failed()) {
      ++counts.failed;
    } else {
      ++counts.passed;
    }
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    for (const auto& [cell, counts] : cells_) {
      const int judged = counts.passed + counts.failed;
      std::printf("%s: %d runs, %d failed (%.1f%% of %d judged), %d skipped\n", cell.c_str(),
                  judged + counts.skipped, counts.failed, judged > 0 ? 100.0 * counts.failed / judged : 0.0, judged,
                  counts.skipped);
    }
  }

 private:
  struct Counts {
    int passed = 0, failed = 0, skipped = 0;
  };
  std::map<std::string, Counts> cells_;
};

[[maybe_unused]] const bool kRatesReported = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new CellRates);
  return true;
}();

}  // namespace
}  // namespace vorn
