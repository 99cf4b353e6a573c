// The sum behind a per-application tap, fed what a busy PipeWire really handed a tap: the
// deliveries of the output's monitor and of one application's stream, recorded with
// tap-delivery-trace (tests/audio/TapDeliveryTrace.cpp) while busy loops took half the
// machine's cores and more. PipeWire held the application's stream back for seconds at a
// time and then handed it all over at once.
//
// A file holds one line per buffer, in the order they came, times in microseconds after
// the sum's origin: "J t" the application's stream joins, "C t" the output's monitor, "A t
// position frames" the application's stream (position in its own count). The
// application's frame n carries the value n + 1, so the sum shows which frame landed
// where. An application with several streams has "J t 0 0 n" and "S t position frames n"
// lines besides, for its nth stream, which played exact silence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Linux/Pulse/PulseTapSum.hpp"

namespace vorn {
namespace {

using pulse::TapMixer;
using pulse::TapSum;

constexpr double kRate = 48000;
constexpr std::int64_t kFragment = 1024;
constexpr std::uint64_t kOrigin = 1'000'000'000;  // host time of the sum's frame 0, in nanoseconds

struct Delivery {
  char stream;  // 'J', 'C', 'A' or 'S'
  std::uint64_t now;
  std::int64_t position = 0;
  std::int64_t frames = 0;
  int index = 0;  // which of the application's streams: 0 the tone's
};

std::vector<Delivery> load(const std::string& name) {
  std::ifstream in(std::filesystem::path(VORN_TAP_DELIVERIES_DIR) / (name + ".txt"));
  std::vector<Delivery> deliveries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Delivery d{};
    std::int64_t us = 0;
    fields >> d.stream >> us >> d.position >> d.frames >> d.index;
    d.now = kOrigin + static_cast<std::uint64_t>(us) * 1000;
    deliveries.push_back(d);
  }
  return deliveries;
}

std::int64_t presentAt(std::uint64_t now) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(now - kOrigin) / 1e9 * kRate));
}

// The position of a piece of the sum handed out at `hostTime`: the sum may begin a little
// before the origin, by its first margin.
std::int64_t positionOf(std::uint64_t hostTime) {
  const double seconds = (static_cast<double>(hostTime) - static_cast<double>(kOrigin)) / 1e9;
  return static_cast<std::int64_t>(std::llround(seconds * kRate));
}

// Pieces handed out by a tap, by position; each position once.
TapSum::Output gather(std::map<std::int64_t, float>& into) {
  return [&into](const float* samples, std::int64_t frames, std::uint64_t hostTime) {
    const std::int64_t first = positionOf(hostTime);
    for (std::int64_t i = 0; i < frames; ++i) {
      EXPECT_TRUE(into.emplace(first + i, samples[i]).second) << "position " << first + i << " twice";
    }
  };
}

// The tap's timer hands the live view out every 50 ms of the host clock, whatever the server does.
constexpr std::uint64_t kLiveTick = 50'000'000;

// The sum, by position, of a tap fed `deliveries` as the tap feeds it, stopped after the
// last of them, or at host time `stopAt`: then fed on as the tap is while it waits, until
// the sum has reached the stop. Its live view beside it, with the most each lagged the
// clock at any tick of the tap's timer (from the sum's beginning on).
struct Replayed {
  std::map<std::int64_t, float> sum;
  std::map<std::int64_t, float> live;
  std::int64_t dropped = 0;
  std::optional<std::int64_t> stopPosition;
  std::int64_t sumLag = 0;
  std::int64_t liveLag = 0;

  explicit Replayed(const std::vector<Delivery>& deliveries, std::optional<std::uint64_t> stopAt = std::nullopt) {
    TapSum tap(1, kRate, TapSum::limits(kRate, kFragment), 4096, HostTimeBase{1, 1}, kOrigin, gather(sum),
               gather(live));
    std::map<int, TapMixer::Input*> streams;
    std::vector<float> samples;
    std::uint64_t tick = kOrigin;
    for (const Delivery& d : deliveries) {
      for (; tick + kLiveTick <= d.now; tick += kLiveTick) {
        tap.live(tick + kLiveTick);
        if (!tap.mixer().started() || stopPosition) continue;
        const std::int64_t present = presentAt(tick + kLiveTick);
        sumLag = std::max(sumLag, present - tap.mixer().mixed());
        liveLag = std::max(liveLag, present - (live.empty() ? tap.mixer().mixed() : live.rbegin()->first + 1));
      }
      if (stopAt && !stopPosition && d.now >= *stopAt) {
        tap.stopAt(*stopAt);
        stopPosition = presentAt(*stopAt);
      }
      if (stopPosition && tap.stopped(d.now)) break;
      if (d.stream == 'J') streams[d.index] = tap.add(tap.makeInput());
      if (d.stream == 'C') tap.clockRead(d.now);
      if (d.stream == 'A' || d.stream == 'S') {
        samples.resize(static_cast<std::size_t>(d.frames));
        for (std::int64_t i = 0; i < d.frames; ++i) {
          samples[static_cast<std::size_t>(i)] = d.stream == 'A' ? static_cast<float>(d.position + i + 1) : 0.0f;
        }
        tap.streamRead(streams[d.index], samples.data(), d.frames, d.position, d.now);
      }
    }
    for (const auto& [index, stream] : streams) tap.remove(stream);
    tap.finish();
    dropped = tap.droppedFrames();
  }
};

class RecordedUnderLoad : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(PulseTapSum, RecordedUnderLoad,
                         ::testing::Values("PipeWireHeldBack4s", "PipeWireHeldBack3sBeforeTheTone",
                                           "PipeWireHeldBackAgainAndAgain", "PipeWireHeldBack10s"),
                         [](const auto& info) { return std::string(info.param); });

// Every frame the server handed over lies in the sum once, one after the other where the
// stream's first run was placed, whatever came late; the sum has nothing else, and nothing
// was dropped. The run lies where the earliest bound of its buffers puts it (each buffer's
// last frame was heard by the time it came), or a fragment after that: a buffer that came
// later than the run's beginning was mixed may have had a tighter bound. The audio the
// server handed over from before the sum began is not the track's.
void checkEveryFrameIsInTheSumWhereItsCountPutsIt(const char* name) {
  const std::vector<Delivery> deliveries = load(name);
  ASSERT_FALSE(deliveries.empty()) << "no deliveries in " << name;
  std::int64_t bound = INT64_MAX, longestHold = 0;
  std::optional<std::int64_t> firstFrame;
  std::uint64_t lastBuffer = 0;
  for (const Delivery& d : deliveries) {
    if (d.stream != 'A') continue;
    if (!firstFrame) firstFrame = d.position;
    bound = std::min(bound, presentAt(d.now) - (d.position + d.frames));
    if (lastBuffer) longestHold = std::max(longestHold, static_cast<std::int64_t>(d.now - lastBuffer));
    lastBuffer = d.now;
  }
  ASSERT_TRUE(firstFrame) << "the stream delivered nothing";
  const Replayed replayed(deliveries);
  EXPECT_EQ(replayed.dropped, 0);
  ASSERT_FALSE(replayed.sum.empty());
  const std::int64_t begin = replayed.sum.begin()->first;

  // Where the run lies: the first frame in the sum that the stream delivered.
  std::optional<std::int64_t> offset;
  for (const auto& [position, value] : replayed.sum) {
    if (value != 0) {
      offset = position - (static_cast<std::int64_t>(value) - 1);
      break;
    }
  }
  ASSERT_TRUE(offset) << "none of the stream is in the sum";
  EXPECT_GE(*offset, bound) << "placed before its earliest bound";
  EXPECT_LE(*offset, bound + kFragment) << "placed " << *offset - bound << " frames after its earliest bound";

  std::map<std::int64_t, float> expected;
  for (const Delivery& d : deliveries) {
    if (d.stream != 'A') continue;
    for (std::int64_t n = d.position; n < d.position + d.frames; ++n) {
      if (*offset + n >= begin) expected[*offset + n] = static_cast<float>(n + 1);
    }
  }
  std::int64_t missing = 0, misplaced = 0, extra = 0;
  std::string firstFault;
  for (const auto& [position, value] : expected) {
    const auto found = replayed.sum.find(position);
    if (found == replayed.sum.end()) {
      ++missing;
    } else if (found->second != value) {
      ++misplaced;
      if (firstFault.empty()) {
        std::ostringstream fault;
        fault << "frame " << static_cast<std::int64_t>(value) - 1 << " belongs at " << position << ", which holds "
              << found->second;
        firstFault = fault.str();
      }
    }
  }
  for (const auto& [position, value] : replayed.sum) {
    if (value != 0 && !expected.contains(position)) ++extra;
  }
  EXPECT_EQ(missing, 0) << "of " << expected.size() << " frames, not in the sum";
  EXPECT_EQ(misplaced, 0) << firstFault;
  EXPECT_EQ(extra, 0) << "audio where the stream had none";
  std::printf("%s: %zu frames, held back up to %.2f s, placed %.1f ms after the earliest bound\n", name,
              expected.size(), static_cast<double>(longestHold) / 1e9,
              static_cast<double>(*offset - bound) / kRate * 1000);
}

TEST_P(RecordedUnderLoad, EveryFrameIsInTheSumWhereItsCountPutsIt) {
  checkEveryFrameIsInTheSumWhereItsCountPutsIt(GetParam());
}

// An application with twenty streams, the tone on one and silence on nineteen, as a
// busy PipeWire handed them to a tap: some stream was more than half a second late at
// nearly every moment, and each was held back for up to five seconds. The sum waits for
// the held ones and the tone is whole, where its count puts it, nothing dropped. (Before,
// the nineteen silent queues filled the queues' cap: 85 holes of 5 ms in the tone.)
TEST(PulseTapSum, ManyStreamsRecordedUnderLoadKeepTheToneWhole) {
  checkEveryFrameIsInTheSumWhereItsCountPutsIt("PipeWire20StreamsOneTone");
}

// Stopped in the middle of the longest hold, the tap waits for the held audio: the sum
// ends at the stop, and holds every frame the stream played before it where its count
// puts it, nothing dropped. (Mixed at once, the stop made the held seconds silence.)
TEST_P(RecordedUnderLoad, AStopWhileHeldBackKeepsWhatPlayedBeforeIt) {
  const std::vector<Delivery> deliveries = load(GetParam());
  std::uint64_t gapStart = 0, gapEnd = 0, last = 0;
  for (const Delivery& d : deliveries) {
    if (d.stream != 'A') continue;
    if (last && d.now - last > gapEnd - gapStart) gapStart = last, gapEnd = d.now;
    last = d.now;
  }
  ASSERT_GT(gapEnd - gapStart, 2'000'000'000u) << "no hold of two seconds to stop in";
  const std::uint64_t stopAt = gapStart + (gapEnd - gapStart) / 2;
  const Replayed whole(deliveries);
  const Replayed stopped(deliveries, stopAt);
  ASSERT_TRUE(stopped.stopPosition);
  const std::int64_t stop = *stopped.stopPosition;
  EXPECT_EQ(stopped.dropped, 0);
  ASSERT_FALSE(stopped.sum.empty());
  EXPECT_EQ(stopped.sum.rbegin()->first, stop - 1) << "the track ends at the stop";
  // Up to the stop the stopped tap's sum is the one that ran on.
  std::int64_t differ = 0, audio = 0, held = 0;
  for (const auto& [position, value] : stopped.sum) {
    const auto other = whole.sum.find(position);
    if (other == whole.sum.end() || other->second != value) ++differ;
    if (value != 0) ++audio;
  }
  for (const auto& [position, value] : whole.sum) {
    if (position >= stopped.sum.begin()->first && position < stop && !stopped.sum.contains(position)) ++differ;
  }
  // How much of that was held back at the stop: placed from presentAt(gapStart) on.
  for (const auto& [position, value] : stopped.sum) held += value != 0 && position >= presentAt(gapStart) ? 1 : 0;
  EXPECT_EQ(differ, 0) << "positions where the stopped sum is not the one that ran on";
  EXPECT_GT(held, 0);
  std::printf("%s: stopped %.2f s into a %.2f-s hold; %.2f s of audio in the track, %.2f s of it held at the stop\n",
              GetParam(), static_cast<double>(stopAt - gapStart) / 1e9, static_cast<double>(gapEnd - gapStart) / 1e9,
              static_cast<double>(audio) / kRate, static_cast<double>(held) / kRate);
}

// While the sum waits seconds for a stream the server holds back, its live view keeps pace
// with the clock, and what it holds is the sum's audio in the sum's place: the stream's
// frames where they came in time, silence where they had not come yet. (A run whose
// beginning still moves earlier with the rest of its burst is shown where it stood then:
// a few milliseconds off.)
TEST_P(RecordedUnderLoad, TheLiveViewKeepsPaceWhileTheSumWaits) {
  const Replayed replayed(load(GetParam()));
  ASSERT_FALSE(replayed.live.empty());
  EXPECT_EQ(replayed.live.begin()->first, replayed.sum.begin()->first) << "the two begin together";
  EXPECT_EQ(replayed.live.rbegin()->first, replayed.sum.rbegin()->first) << "and end together";
  EXPECT_EQ(replayed.live.size(), replayed.sum.size()) << "the live view goes on without gaps";
  EXPECT_GT(replayed.sumLag, 2 * static_cast<std::int64_t>(kRate)) << "the sum never waited: nothing to keep pace with";
  EXPECT_LE(replayed.liveLag, static_cast<std::int64_t>(TapSum::kLiveMarginSeconds * kRate))
      << "the live view fell behind the clock";
  std::map<float, std::int64_t> placed;  // where the sum put each of the stream's frames
  for (const auto& [position, value] : replayed.sum) {
    if (value != 0) placed.emplace(value, position);
  }
  std::int64_t audio = 0, shown = 0, elsewhere = 0, furthest = 0;
  for (const auto& [position, value] : replayed.sum) {
    const float shownThere = replayed.live.at(position);
    if (value != 0) ++audio;
    if (shownThere != 0 && shownThere == value) ++shown;
    if (shownThere == 0 || shownThere == value) continue;
    ++elsewhere;
    const auto in = placed.find(shownThere);
    furthest = std::max(furthest, in == placed.end() ? INT64_MAX : std::abs(in->second - position));
  }
  EXPECT_LE(furthest, kFragment) << "of " << elsewhere << " frames the live view shows where the sum has others";
  EXPECT_GT(shown, 0);
  std::printf("%s: the sum up to %.2f s behind the clock, the live view up to %.2f s; %.0f%% of the sum's audio "
              "shown live, %lld frames up to %lld frames from where the sum has them\n",
              GetParam(), static_cast<double>(replayed.sumLag) / kRate, static_cast<double>(replayed.liveLag) / kRate,
              100.0 * static_cast<double>(shown) / static_cast<double>(std::max<std::int64_t>(audio, 1)),
              static_cast<long long>(elsewhere), static_cast<long long>(furthest));
}

// A stream that joins and never delivers (a silent tab that a starved connection never
// serves) holds the sum back for the longest wait; beside it, the live view shows the stream
// that plays, in time and where the sum puts it.
TEST(PulseTapSum, AStreamNeverHeardCostsTheLiveViewNothing) {
  std::vector<Delivery> deliveries{{'J', kOrigin}, {'J', kOrigin, 0, 0, 1}};
  const std::int64_t frames = kFragment;
  const auto fragment = static_cast<std::uint64_t>(1e9 * static_cast<double>(frames) / kRate);
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(40 * kRate); n += frames) {
    const std::uint64_t now = kOrigin + fragment * static_cast<std::uint64_t>(n / frames + 1);
    deliveries.push_back({'C', now});
    deliveries.push_back({'A', now, n, frames});
  }
  const Replayed replayed(deliveries);
  EXPECT_GT(replayed.sumLag, 29 * static_cast<std::int64_t>(kRate)) << "the sum did not wait for the silent stream";
  EXPECT_LE(replayed.liveLag, static_cast<std::int64_t>(TapSum::kLiveMarginSeconds * kRate));
  std::int64_t audio = 0, shown = 0;
  for (const auto& [position, value] : replayed.sum) {
    if (value == 0) continue;
    ++audio;
    if (replayed.live.at(position) == value) ++shown;
  }
  EXPECT_EQ(shown, audio) << "of the stream's frames, shown live in their place";
}

}  // namespace
}  // namespace vorn
