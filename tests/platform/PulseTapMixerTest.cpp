// The sum behind a per-application tap: one timeline as long as the clock ran, each
// stream's audio where its own sample count puts it however its buffers arrive, silence
// where no stream has audio, and audio dropped (and counted) only for a stream far ahead.
//
// A stream's frame n carries the value n + 1 (a second stream's n + 100001), so the sum
// shows which frame landed where. Positions are in the clock's count; the clock advances
// a fragment of 1024 frames at a time, and each delivery reaches the tap just before the
// next fragment. Streams join once the clock has begun, as the tap's do.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Linux/Pulse/PulseTapMixer.hpp"

namespace vorn {
namespace {

using pulse::TapMixer;

constexpr std::int64_t kFragment = 1024;
constexpr std::int64_t kRate = 48000;
constexpr TapMixer::Limits kLimits{.margin = 2 * kFragment,
                                   .widestMargin = kRate,
                                   .longestWait = 2 * kRate,
                                   .furthestAhead = 2 * kRate,
                                   .serverKeeps = 3 * kRate / 2,
                                   .mostQueued = 20 * kRate,
                                   .chunk = kFragment};
constexpr std::int64_t kPiece = 4096;

// Deliveries recorded from the monitor of one playback stream (a 1 kHz tone played by
// `pacat --latency-msec=<buffer>`), counted per fragment of the output's monitor: each
// character is the number of 1024-frame buffers that reached the tap in that fragment
// (0-9, then a = 10 ... z = 35). Recorded on a machine whose eight cores were all busy.
struct Recorded {
  const char* name;
  const char* deliveries;
  friend void PrintTo(const Recorded& recorded, std::ostream* out) { *out << recorded.name; }
};
const Recorded kRecorded[] = {
    // PulseAudio 16.1, a 20-ms buffer: a buffer every 21 ms, and one 85-ms hiccup.
    {"PulseAudioSteady",
     "1111111111111111111111111111111111111111111111111111111111111111111111111111111111102111111110211011111110201210"
     "00010241111111111111111111111111111111111111111"},
    // PipeWire 0.3.65, a 400-ms buffer: bursts of 64 to 470 ms.
    {"PipeWireBursts",
     "1501100000070211000400000000000000f0030000000000b000000000000d004011030100000000000000f100000000900000000000000000"
     "0000m0200000000900005000050210004100"},
    // PipeWire, a 200-ms buffer: bursts up to 725 ms.
    {"PipeWireLongBursts",
     "60000000009000000260000600000000000000000000k00000000000761000000000000000000000000p0000000000000000000000000000000"
     "00y00000000000c00000000000000000000"},
};

int buffersIn(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// A mixer and its clock, which has begun, and everything the mixer delivered.
class Tap {
 public:
  Tap() { tick(); }

  TapMixer::Input* join() { return mixer.add(mixer.makeInput()); }

  // `frames` of a stream from its frame `first` (the stream's own count), reaching the tap
  // now, or `late` frames after now by the clock the stream's arrival is measured with.
  void deliver(TapMixer::Input* input, std::int64_t first, std::int64_t frames, float base = 1, std::int64_t late = 0) {
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) samples[static_cast<std::size_t>(i)] = base + static_cast<float>(first + i);
    mixer.push(input, samples.data(), frames, first, present + late);
    delivered.push_back({present + late, first + frames});
  }
  // As deliver(), each frame carrying `value(n)` for the stream's frame n it is, the
  // input's frame `first` being the stream's frame `origin + first`.
  void deliverFrames(TapMixer::Input* input, std::int64_t first, std::int64_t frames,
                     const std::function<float(std::int64_t)>& value, std::int64_t origin = 0, std::int64_t late = 0) {
    std::vector<float> samples(static_cast<std::size_t>(frames));
    for (std::int64_t i = 0; i < frames; ++i) samples[static_cast<std::size_t>(i)] = value(origin + first + i);
    mixer.push(input, samples.data(), frames, first, present + late);
    delivered.push_back({present + late, first + frames});
  }
  // The clock's next `fragments` fragments.
  void tick(int fragments = 1) {
    for (int i = 0; i < fragments; ++i) {
      present += kFragment;
      mix();
    }
  }
  void mix() {
    mixer.advance(present, [&](const float* samples, std::int64_t frames, std::int64_t position) {
      collect(samples, frames, position);
    });
  }
  // The tap stops now; the clock and `stream` go on as `deliveries` says until the sum has
  // reached the stop, each fragment's buffers from the stream's frame `first` on.
  void stop(TapMixer::Input* stream, const std::string& deliveries, std::int64_t first) {
    mixer.stopAt(present);
    mix();
    for (char c : deliveries) {
      if (mixer.stopped()) break;
      for (int b = 0; b < buffersIn(c); ++b, first += kFragment) deliver(stream, first, kFragment);
      tick();
    }
    finish();
  }
  // The tap's end.
  void finish() {
    mixer.finish([&](const float* samples, std::int64_t frames, std::int64_t position) {
      collect(samples, frames, position);
    });
  }
  void collect(const float* samples, std::int64_t frames, std::int64_t position) {
    EXPECT_LE(frames, kPiece);
    if (sum.empty()) begin = position;
    EXPECT_EQ(position, begin + static_cast<std::int64_t>(sum.size())) << "the sum goes on without gaps";
    sum.insert(sum.end(), samples, samples + frames);
  }
  // A recorded pattern of one stream's deliveries, from the stream's frame `first`.
  std::int64_t play(TapMixer::Input* input, const std::string& deliveries, std::int64_t first = 0) {
    for (char c : deliveries) {
      for (int b = 0; b < buffersIn(c); ++b, first += kFragment) deliver(input, first, kFragment);
      tick();
    }
    return first;
  }

  // The position the frame with `value` landed at; none when it is not in the sum.
  std::optional<std::int64_t> positionOf(float value) const {
    for (std::size_t i = 0; i < sum.size(); ++i) {
      if (sum[i] == value) return begin + static_cast<std::int64_t>(i);
    }
    return std::nullopt;
  }
  float at(std::int64_t position) const { return sum.at(static_cast<std::size_t>(position - begin)); }
  std::int64_t end() const { return begin + static_cast<std::int64_t>(sum.size()); }

  // Where the sample count puts the stream's frame 0: the earliest of its deliveries'
  // bounds (each delivery's last frame was heard by the time it reached the tap).
  std::int64_t earliestBound() const {
    std::int64_t bound = INT64_MAX;
    for (const auto& [at, through] : delivered) bound = std::min(bound, at - through);
    return bound;
  }

  TapMixer mixer{1, kLimits, kPiece};
  std::int64_t present = 0;
  std::int64_t begin = 0;
  std::vector<float> sum;
  std::vector<std::pair<std::int64_t, std::int64_t>> delivered;  // (present, frames through)
};

TEST(PulseTapMixer, WithoutStreamsTheSumIsTheClocksSilenceAMarginBehind) {
  Tap tap;
  tap.tick(20);
  EXPECT_EQ(tap.begin, kFragment - kLimits.margin) << "the sum begins a margin before the clock's first present";
  EXPECT_EQ(tap.end(), tap.present - kLimits.margin);
  EXPECT_EQ(tap.sum, std::vector<float>(tap.sum.size(), 0.0f));
}

class RecordedDeliveries : public ::testing::TestWithParam<Recorded> {};

INSTANTIATE_TEST_SUITE_P(PulseTapMixer, RecordedDeliveries, ::testing::ValuesIn(kRecorded),
                         [](const auto& info) { return std::string(info.param.name); });

// Every frame in the sum once, in order, one after the other from where the earliest bound
// puts the stream (no padding between bursts, nothing dropped after one), and the sum as
// long as the clock ran less the margin.
TEST_P(RecordedDeliveries, AreInTheSumWholeWhereTheirSampleCountPutsThem) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  tap.tick(5);  // a stream's first audio reaches the tap a while after it joined
  const std::int64_t frames = tap.play(stream, GetParam().deliveries);
  tap.tick(static_cast<int>(kLimits.longestWait / kFragment) + 2);

  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, tap.earliestBound());
  std::int64_t misplaced = 0;
  for (std::int64_t n = 0; n < frames; ++n) misplaced += tap.at(*first + n) != static_cast<float>(n + 1) ? 1 : 0;
  EXPECT_EQ(misplaced, 0) << "of " << frames << " frames";
  for (std::int64_t p = tap.begin; p < *first; ++p) ASSERT_EQ(tap.at(p), 0.0f) << "before the stream, at " << p;
  for (std::int64_t p = *first + frames; p < tap.end(); ++p) ASSERT_EQ(tap.at(p), 0.0f) << "after the stream, at " << p;
  EXPECT_EQ(tap.end(), tap.present - tap.mixer.margin());
  EXPECT_LE(tap.mixer.margin(), kLimits.widestMargin);
  std::printf("%s: %lld frames, the margin grew to %.0f ms\n", GetParam().name, static_cast<long long>(frames),
              static_cast<double>(tap.mixer.margin()) * 1000 / kRate);
}

// A busy PipeWire may hold a new monitor back for seconds from its join and then hand the
// held audio over faster than it plays, but over seconds rather than at once. The run's
// beginning keeps moving earlier while that lasts: the sum does not mix it until the
// catching up is over, so the stream lands where its count puts it, not the hold's length
// late (with the last of it past a stop, cut without a trace).
TEST(PulseTapMixer, AHoldHandedOverOverSecondsLiesWhereTheStreamsCountPutsIt) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  const std::int64_t joined = tap.present;
  const std::string held(50, '0'), catchingUp(25, '3'), steady(40, '1');
  const std::int64_t frames = tap.play(stream, held + catchingUp + steady);
  tap.tick(static_cast<int>(kLimits.longestWait / kFragment) + 2);

  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, tap.earliestBound());
  EXPECT_LE(*first, joined) << "it played from its join, not from when its audio came";
  std::int64_t misplaced = 0;
  for (std::int64_t n = 0; n < frames; ++n) misplaced += tap.at(*first + n) != static_cast<float>(n + 1) ? 1 : 0;
  EXPECT_EQ(misplaced, 0) << "of " << frames << " frames";
}

// A stream that stops is silence from where it stopped once the sum has waited for it as
// long as it does; the sum then goes on a margin behind the clock. When the stream
// delivers again, its audio is placed where it reached the tap, the pause silence.
TEST(PulseTapMixer, AStreamThatStopsIsSilenceWhereItStoppedAndIsPlacedAnewWhereItResumes) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  const std::string steady(50, '1');
  std::int64_t next = tap.play(stream, steady);
  const std::int64_t stopped = tap.present;  // its last frame was heard no later than this
  tap.tick(static_cast<int>(kLimits.longestWait / kFragment) + 10);
  EXPECT_EQ(tap.end(), tap.present - tap.mixer.margin()) << "the sum went on";
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(tap.at(*first + next - 1), static_cast<float>(next)) << "its last frame in place";
  EXPECT_LE(*first + next, stopped);
  for (std::int64_t p = *first + next; p < tap.end(); ++p) ASSERT_EQ(tap.at(p), 0.0f) << "silence after it stopped, at " << p;

  // The stream's own count goes on where it stopped; its audio goes where it is heard now.
  const std::int64_t resumed = tap.present;
  next = tap.play(stream, steady, next);
  tap.tick(10);
  const auto again = tap.positionOf(static_cast<float>(next - 50 * kFragment + 1));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, resumed - kFragment) << "placed where it resumed";
  EXPECT_EQ(tap.at(*again - 1), 0.0f);
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
}

// PipeWire hands a new monitor of a stream the last moments it played, 0.7 s in one
// burst: that audio lies before the join, where it was heard, and what follows keeps to
// it. The part the sum had passed when the stream joined is left out without counting as
// dropped; the rest is in the sum just before where the stream joined.
TEST(PulseTapMixer, AFirstBurstFromBeforeTheJoinLiesWhereItWasHeard) {
  Tap tap;
  tap.tick(40);
  const std::int64_t joinedAt = tap.present;
  TapMixer::Input* stream = tap.join();
  constexpr std::int64_t kHistory = 34 * kFragment;
  for (std::int64_t first = 0; first < kHistory; first += kFragment) tap.deliver(stream, first, kFragment);
  tap.tick();
  tap.play(stream, std::string(50, '1'), kHistory);
  tap.tick(10);

  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
  EXPECT_EQ(tap.positionOf(static_cast<float>(kHistory + 1)), joinedAt) << "the first frame played after the join";
  const std::int64_t joinedSum = joinedAt - kLimits.margin;  // where the sum was
  EXPECT_EQ(tap.at(joinedSum - 1), 0.0f) << "nothing before where the sum was";
  EXPECT_EQ(tap.at(joinedSum), static_cast<float>(kHistory - kLimits.margin + 1)) << "the burst's last moments";
  EXPECT_EQ(tap.at(joinedAt + 50 * kFragment - 1), static_cast<float>(kHistory + 50 * kFragment));
}

// A stream the server says does not play (corked) is not waited for: the sum goes on a
// margin behind the clock, with what the stream delivered before in place. When it plays
// again, its count goes on where it stood, but its audio goes where it is heard now.
TEST(PulseTapMixer, AStreamThatDoesNotPlayIsNotWaitedFor) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  std::int64_t next = tap.play(stream, std::string(20, '1'));
  tap.mixer.setPlaying(stream, false, tap.present);
  tap.tick(50);
  EXPECT_EQ(tap.end(), tap.present - tap.mixer.margin()) << "the sum did not wait";
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(tap.at(*first + next - 1), static_cast<float>(next)) << "its last frame in place";

  tap.mixer.setPlaying(stream, true, tap.present);
  const std::int64_t resumed = tap.present;
  next = tap.play(stream, std::string(20, '1'), next);
  tap.tick(10);
  EXPECT_EQ(tap.positionOf(static_cast<float>(next - 20 * kFragment + 1)), resumed - kFragment) << "placed where it resumed";
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
}

// Frames the server lost (a gap in the stream's own count) are silence in their place:
// what follows keeps its place.
TEST(PulseTapMixer, FramesTheServerLostAreSilenceInTheirPlaceAndCounted) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  tap.play(stream, std::string(10, '1'));
  tap.tick();                                     // the lost fragment's turn
  tap.deliver(stream, 11 * kFragment, kFragment);  // 10240..11263 never came
  tap.play(stream, std::string(10, '1'), 12 * kFragment);
  tap.tick(5);
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  for (std::int64_t n = 10 * kFragment; n < 11 * kFragment; ++n) ASSERT_EQ(tap.at(*first + n), 0.0f) << n;
  EXPECT_EQ(tap.at(*first + 11 * kFragment), static_cast<float>(11 * kFragment + 1));
  EXPECT_EQ(tap.at(*first + 22 * kFragment - 1), static_cast<float>(22 * kFragment));
  EXPECT_EQ(tap.mixer.droppedFrames(), kFragment);
}

// A stream that runs three seconds ahead of the clock (a stalled clock, a count gone
// wrong) is placed anew where it reaches the tap; what that puts behind the sum is dropped
// once, and its audio after goes on from there without more drops.
TEST(PulseTapMixer, AStreamFarAheadOfTheClockIsPlacedAnewAndWhatFallsBehindIsDroppedOnce) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  std::int64_t next = tap.play(stream, std::string(50, '1'));
  // Placed by its count, the stream's latest frame lies where this says, a fragment
  // behind the clock; three seconds more at once put it far ahead.
  const std::int64_t ahead = next + 3 * kRate - tap.present;
  std::vector<std::int64_t> drops;
  tap.deliver(stream, next, 3 * kRate);
  next += 3 * kRate;
  const std::int64_t reached = tap.present, through = next;
  drops.push_back(tap.mixer.droppedFrames());
  for (int i = 0; i < 100; ++i) {
    next = tap.play(stream, "1", next);
    drops.push_back(tap.mixer.droppedFrames());
  }
  tap.tick(10);
  std::map<std::int64_t, int> distinct;
  for (std::int64_t d : drops) ++distinct[d];
  ASSERT_EQ(distinct.size(), 1u) << "one drop, when it ran ahead";
  // Placed to end where it reached the tap, it moved back as far as it had run ahead, and
  // as much fell behind what was mixed; the rest stayed.
  EXPECT_EQ(drops.front(), ahead);
  const auto last = tap.positionOf(static_cast<float>(through));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, reached - 1) << "the three seconds end where they reached the tap";
  const auto after = tap.positionOf(static_cast<float>(next));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *last + next - through) << "what followed goes on from there";
}

// Audio left out is counted where it carried sound, to the frame, and exact silence is
// not: the track holds that silence anyway. An application's silent streams held past the
// sum's wait (every monitor of a busy PipeWire is, now and then) must not report seconds
// of lost audio when nothing audible was lost.
TEST(PulseTapMixer, WhatIsLeftOutIsCountedWhereItCarriedSound) {
  // A stream held past the longest wait: its held audio comes at once, after the sum has
  // gone on without it. It is silence but for stretches of sound, and what falls behind
  // the sum is left out.
  {
    Tap tap;
    TapMixer::Input* stream = tap.join();
    std::int64_t next = tap.play(stream, std::string(10, '1'));
    const std::int64_t heldFrom = next;
    const std::int64_t held = kLimits.longestWait + kRate;
    tap.tick(static_cast<int>(held / kFragment));
    const auto sounds = [&](std::int64_t n) { return n < heldFrom || (n - heldFrom) % (5 * kFragment) < 700; };
    std::vector<float> samples(kFragment);
    for (; next < heldFrom + held; next += kFragment) {
      for (std::int64_t i = 0; i < kFragment; ++i) samples[static_cast<std::size_t>(i)] = sounds(next + i) ? 1.0f + static_cast<float>(next + i) : 0.0f;
      tap.mixer.push(stream, samples.data(), kFragment, next, tap.present);
    }
    tap.tick(10);
    tap.finish();
    std::int64_t soundLeftOut = 0, silenceLeftOut = 0;
    std::set<float> inTheSum(tap.sum.begin(), tap.sum.end());
    for (std::int64_t n = heldFrom; n < next; ++n) {
      if (sounds(n)) soundLeftOut += inTheSum.count(1.0f + static_cast<float>(n)) ? 0 : 1;
    }
    for (std::int64_t n = 0; n < heldFrom; ++n) ASSERT_TRUE(inTheSum.count(1.0f + static_cast<float>(n))) << n;
    silenceLeftOut = held - soundLeftOut;  // an upper bound: what is not sound and not mixed
    ASSERT_GT(soundLeftOut, kRate / 4) << "the case needs sound behind the sum";
    EXPECT_EQ(tap.mixer.droppedFrames(), soundLeftOut) << "of up to " << silenceLeftOut << " frames of silence left out";
  }
  // A queue that cannot take what comes: a stream 30 s ahead of a clock that allows 2 s,
  // all of it silence. Nothing audible is lost, and none is counted; the same with sound is.
  for (const float level : {0.0f, 0.5f}) {
    Tap tap;
    TapMixer::Input* stream = tap.join();
    std::vector<float> samples(kFragment, level);
    for (std::int64_t f = 0; f < 30 * kRate; f += kFragment) tap.mixer.push(stream, samples.data(), kFragment, f, tap.present);
    tap.tick(10);
    if (level == 0.0f) {
      EXPECT_EQ(tap.mixer.droppedFrames(), 0) << "silence counted as lost";
    } else {
      EXPECT_GT(tap.mixer.droppedFrames(), 20 * kRate) << "sound left out is counted";
    }
  }
}

// At the tap's end the sum is mixed up to the clock, waiting for no stream, and on past it
// to the last frame a stream delivered, where its count puts that: nothing delivered is
// left out.
TEST(PulseTapMixer, AtTheEndEverythingDeliveredIsMixed) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  const std::int64_t next = tap.play(stream, std::string(20, '1'));
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  tap.finish();
  EXPECT_EQ(tap.end(), tap.present) << "the track ends at the clock";
  EXPECT_EQ(tap.at(*first + next - 1), static_cast<float>(next)) << "the stream's last frame";

  // Its last buffer holds more than the clock has run: it is in the track too.
  Tap past;
  stream = past.join();
  const std::int64_t more = past.play(stream, std::string(20, '1')) + 3 * kFragment;
  past.deliver(stream, more - 3 * kFragment, 3 * kFragment);
  past.finish();
  ASSERT_GT(past.end(), past.present);
  EXPECT_EQ(past.at(past.end() - 1), static_cast<float>(more)) << "its last frame ends the track";
  EXPECT_EQ(past.mixer.droppedFrames(), 0);
}

// Two streams are summed; one that ends leaves the sum once what it held is mixed, and
// then may be collected; the other goes on.
TEST(PulseTapMixer, StreamsAreSummedAndOneThatEndsIsMixedOutBeforeItGoes) {
  Tap tap;
  TapMixer::Input* a = tap.join();
  TapMixer::Input* b = tap.join();
  EXPECT_EQ(tap.mixer.inputCount(), 2u);
  std::int64_t nextA = 0, nextB = 0;
  for (int i = 0; i < 20; ++i, nextA += kFragment, nextB += kFragment) {
    tap.deliver(a, nextA, kFragment);
    tap.deliver(b, nextB, kFragment, 100001);
    tap.tick();
  }
  tap.mixer.remove(b);
  EXPECT_TRUE(tap.mixer.collect().empty()) << "b still holds what the margin kept back";
  for (int i = 0; i < 10; ++i, nextA += kFragment) {
    tap.deliver(a, nextA, kFragment);
    tap.tick();
  }
  const auto collected = tap.mixer.collect();
  ASSERT_EQ(collected.size(), 1u);
  EXPECT_EQ(tap.mixer.inputCount(), 1u);
  const auto firstA = tap.positionOf(1.0f + 100001.0f);
  ASSERT_TRUE(firstA);
  // Both began at the same place: their sum is the two frame values added.
  EXPECT_EQ(tap.at(*firstA + 5), 6.0f + 100006.0f);
  EXPECT_EQ(tap.at(*firstA + nextB - 1), static_cast<float>(nextB) + static_cast<float>(100000 + nextB))
      << "b's last frame, mixed after it ended";
  EXPECT_EQ(tap.at(*firstA + nextB), static_cast<float>(nextB + 1)) << "a alone after b";
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
}

// The server holds a stream back when the tap stops: the stop waits for what it played up
// to the stop, and the track ends at the stop with all of it in place. What it plays
// after the stop is not the track's.
TEST(PulseTapMixer, AStopWaitsForWhatTheServerHeldBackAndEndsAtTheStop) {
  for (const std::string& held : {std::string(80, '0'), std::string(10, '0')}) {
    SCOPED_TRACE(held.size());
    Tap tap;
    TapMixer::Input* stream = tap.join();
    std::int64_t next = tap.play(stream, std::string(30, '1'));
    const std::int64_t before = tap.mixer.droppedFrames();
    tap.play(stream, held, next);  // nothing comes: the sum waits
    const std::int64_t stoppedAt = tap.present;
    // What it played meanwhile, and on after the stop, comes at once.
    tap.stop(stream, "0zz" + std::string(20, '1'), next);
    EXPECT_EQ(tap.end(), stoppedAt) << "the track ends at the stop";
    const auto first = tap.positionOf(1);
    ASSERT_TRUE(first);
    next = stoppedAt - *first;  // frames that played before the stop
    std::int64_t missing = 0;
    for (std::int64_t n = 0; n < next; ++n) missing += tap.at(*first + n) != static_cast<float>(n + 1) ? 1 : 0;
    EXPECT_EQ(missing, 0) << "of the " << next << " frames played before the stop";
    EXPECT_EQ(tap.mixer.droppedFrames(), before);
  }
}

// A stream the server holds back for longer than it keeps a stream: the stop waits that
// long, then counts what never came as dropped, to the frame.
TEST(PulseTapMixer, AStopCountsWhatDoesNotComeInTime) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  const std::int64_t next = tap.play(stream, std::string(30, '1'));
  tap.play(stream, std::string(20, '0'), next);
  const std::int64_t stoppedAt = tap.present;
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  tap.mixer.stopAt(tap.present);
  int fragments = 0;
  while (!tap.mixer.stopped()) {
    tap.tick();
    ASSERT_LT(++fragments, 1000) << "the stop waits forever";
  }
  EXPECT_GE(static_cast<std::int64_t>(fragments) * kFragment, kLimits.serverKeeps) << "gave up before the server did";
  EXPECT_LE(static_cast<std::int64_t>(fragments - 1) * kFragment, kLimits.serverKeeps);
  tap.finish();
  EXPECT_EQ(tap.end(), stoppedAt);
  EXPECT_EQ(tap.mixer.droppedFrames(), stoppedAt - (*first + next)) << "every frame after its last counted";
}

// A stream corked while the server holds it back still hands over what it played before
// the cork: it is in place, nothing dropped. When it plays again, its first audio, late
// too, is waited for as a joining stream's, and lies where it was heard.
TEST(PulseTapMixer, ACorkKeepsWhatWasHeldAndAStreamThatPlaysAgainIsWaitedFor) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  std::int64_t next = tap.play(stream, std::string(30, '1'));
  tap.play(stream, std::string(40, '0'), next);  // held back
  tap.mixer.setPlaying(stream, false, tap.present);
  const std::int64_t corkedAt = tap.present;
  next = tap.play(stream, "0z5", next);  // what it played before the cork comes late, at once
  tap.tick(100);
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(tap.at(*first + next - 1), static_cast<float>(next)) << "its last frame before the cork";
  EXPECT_GE(*first + next, corkedAt - tap.mixer.margin());
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);

  // Plays again; its first 1.5 s come 1.5 s late.
  tap.mixer.setPlaying(stream, true, tap.present);
  const std::int64_t resumed = tap.present;
  tap.tick(70);
  const std::int64_t late = 70 * kFragment;
  for (std::int64_t f = 0; f < late; f += kFragment) tap.deliver(stream, next + f, kFragment);
  tap.tick();
  next = tap.play(stream, std::string(20, '1'), next + late);
  tap.tick(10);
  const auto again = tap.positionOf(static_cast<float>(next - 20 * kFragment - late + 1));
  ASSERT_TRUE(again) << "its first audio after it played again";
  EXPECT_NEAR(static_cast<double>(*again), static_cast<double>(resumed), static_cast<double>(kFragment));
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
}

// A stream that ends while the server holds it back: what it played before it ended still
// comes and is in place; when its monitor ends first, what it owed is counted.
TEST(PulseTapMixer, AStreamThatEndsWhileHeldKeepsWhatItPlayedOrCountsIt) {
  for (const bool monitorEnds : {false, true}) {
    SCOPED_TRACE(monitorEnds ? "the monitor ends with it" : "the monitor hands it over");
    Tap tap;
    TapMixer::Input* stream = tap.join();
    std::int64_t next = tap.play(stream, std::string(30, '1'));
    tap.play(stream, std::string(40, '0'), next);
    const std::int64_t endedAt = tap.present;
    tap.mixer.leave(stream, endedAt);
    EXPECT_TRUE(tap.mixer.owes(stream));
    if (monitorEnds) {
      // Gone with its monitor: everything it played up to its end is counted, the last
      // margin too, which the sum would only have waited for.
      tap.mixer.remove(stream);
      tap.tick(10);
      EXPECT_EQ(tap.mixer.droppedFrames(), endedAt - (*tap.positionOf(1) + next));
      continue;
    }
    next = tap.play(stream, "0z5", next);
    EXPECT_FALSE(tap.mixer.owes(stream));
    tap.mixer.remove(stream);
    tap.tick(static_cast<int>(kLimits.widestMargin / kFragment) + 2);  // the margin grew with the burst
    EXPECT_EQ(tap.mixer.collect().size(), 1u);
    const auto first = tap.positionOf(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(tap.at(*first + next - 1), static_cast<float>(next)) << "its last frame";
    EXPECT_EQ(tap.mixer.droppedFrames(), 0);
  }
}

// A server that holds the tap's streams back holds its clock back too: when the stream's
// end is told, the mixer has heard nothing for a while. What the stream played up to the
// moment it ended, by the caller's clock, is still waited for and mixed in place.
TEST(PulseTapMixer, AnEndToldWhileTheClockIsHeldBackKeepsWhatWasPlayedUpToIt) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  std::int64_t next = tap.play(stream, std::string(30, '1'));
  // Neither the clock nor the stream for 40 fragments; then the end, by the caller's clock.
  const std::int64_t endedAt = tap.present + 40 * kFragment;
  tap.mixer.leave(stream, endedAt);
  tap.mix();
  EXPECT_TRUE(tap.mixer.owes(stream)) << "what it played while the clock was held back";
  tap.present = endedAt;
  next = tap.play(stream, "z5", next);
  EXPECT_FALSE(tap.mixer.owes(stream));
  tap.mixer.remove(stream);
  tap.tick(static_cast<int>(kLimits.widestMargin / kFragment) + 2);
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(tap.at(*first + next - 1), static_cast<float>(next)) << "its last frame";
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
}

// The margin grows with a stream's bursts (here to half a second), but an end is news of
// the moment: what the stream played up to it, less the first margin, is still owed, and
// comes in place; what it hands over past the end was never played.
TEST(PulseTapMixer, AStreamThatEndsOwesWhatItPlayedHoweverFarTheMarginGrew) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  // A burst: 24 fragments held back, then handed over at once.
  std::int64_t next = tap.play(stream, "1111" + std::string(24, '0') + "o" + std::string(60, '1'));
  ASSERT_GT(tap.mixer.margin(), 20 * kFragment);
  tap.play(stream, std::string(15, '0'), next);  // held back, for less than the margin
  tap.mixer.leave(stream, tap.present);
  const std::int64_t endedAt = tap.present;
  tap.mix();
  EXPECT_TRUE(tap.mixer.owes(stream));
  next = tap.play(stream, "0z", next);  // the 15 held fragments, and 20 the output never played
  EXPECT_FALSE(tap.mixer.owes(stream));
  tap.mixer.remove(stream);
  tap.tick(static_cast<int>(kLimits.widestMargin / kFragment) + 2);
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  EXPECT_NE(tap.at(endedAt - 1), 0.0f) << "what it played up to its end";
  EXPECT_EQ(tap.at(endedAt), 0.0f) << "nothing after it";
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
}

// A cork is news of the moment, as an end is: however far bursts have grown the margin,
// what the stream played up to the cork (less the first margin) is owed. Held back longer
// than the margin, it still comes in place; when it never comes, all of it is counted.
TEST(PulseTapMixer, ACorkOwesWhatPlayedUpToItHoweverFarTheMarginGrew) {
  for (const bool comes : {true, false}) {
    SCOPED_TRACE(comes ? "the held audio comes" : "the held audio never comes");
    Tap tap;
    TapMixer::Input* stream = tap.join();
    std::int64_t next = tap.play(stream, "1111" + std::string(24, '0') + "o" + std::string(60, '1'));
    ASSERT_GT(tap.mixer.margin(), 20 * kFragment);
    tap.play(stream, std::string(15, '0'), next);  // held back
    const std::int64_t corkedAt = tap.present;
    tap.mixer.setPlaying(stream, false, corkedAt);
    tap.tick(20);  // longer than the margin
    const auto first = tap.positionOf(1);
    ASSERT_TRUE(first);
    if (!comes) {
      tap.tick(static_cast<int>(kLimits.serverKeeps / kFragment) + 2);
      EXPECT_EQ(tap.mixer.droppedFrames(), corkedAt - kLimits.margin - (*first + next)) << "every frame owed";
      continue;
    }
    next = tap.play(stream, "f", next);  // the 15 held fragments
    tap.tick(static_cast<int>(kLimits.widestMargin / kFragment) + 2);
    EXPECT_EQ(tap.at(*first + next - 1), static_cast<float>(next)) << "its last frame before the cork, in place";
    EXPECT_EQ(tap.mixer.droppedFrames(), 0);
  }
}

// Uncorked while what it played before the cork is still held back: that audio keeps its
// place, ending where the cork was, and what the stream plays after the uncork (its count
// goes on where it stood) begins a new run where it is heard, the cork silence between.
TEST(PulseTapMixer, AudioOwedFromBeforeACorkKeepsItsPlaceAheadOfWhatPlaysAfterIt) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  std::int64_t next = tap.play(stream, std::string(30, '1'));
  tap.play(stream, std::string(40, '0'), next);  // held back
  const std::int64_t corkedAt = tap.present;
  tap.mixer.setPlaying(stream, false, corkedAt);
  tap.tick(10);
  const std::int64_t resumedAt = tap.present;
  tap.mixer.setPlaying(stream, true, resumedAt);
  tap.tick(10);
  // Everything comes at once: the held audio up to the cork, and the 10 fragments played since.
  const auto first = tap.positionOf(1);
  ASSERT_TRUE(first);
  const std::int64_t beforeCork = corkedAt - (*first + next);
  for (std::int64_t f = 0; f < beforeCork + 10 * kFragment; f += kFragment) tap.deliver(stream, next + f, kFragment);
  next += beforeCork + 10 * kFragment;
  tap.tick();
  next = tap.play(stream, std::string(20, '1'), next);
  tap.tick(static_cast<int>(kLimits.widestMargin / kFragment) + 2);  // the margin grew with the hold
  const std::int64_t lastBefore = *first + 30 * kFragment + beforeCork;  // one past the cork's last frame
  EXPECT_EQ(tap.positionOf(static_cast<float>(30 * kFragment + beforeCork)), corkedAt - 1)
      << "the last frame before the cork, where it played";
  EXPECT_EQ(lastBefore, corkedAt);
  EXPECT_EQ(tap.positionOf(static_cast<float>(30 * kFragment + beforeCork + 1)), resumedAt)
      << "the first frame after the uncork, where it was heard";
  for (std::int64_t p = corkedAt; p < resumedAt; ++p) ASSERT_EQ(tap.at(p), 0.0f) << "the cork is silence, at " << p;
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
}

// The stop waits for every stream that plays at it: one that joined, or plays again, and
// has not delivered yet is waited for, and what it played up to the stop is in the track;
// what never comes is counted, from where its audio could begin.
TEST(PulseTapMixer, TheStopWaitsForStreamsThatHaveNotDeliveredYet) {
  struct Case {
    const char* name;
    bool resumes;       // played, was corked, and plays again; else it joins
    const char* after;  // its deliveries once the stop is asked
  };
  for (const Case& c : {Case{"joins", false, "0z"}, Case{"plays again", true, "06"}, Case{"joins, never comes", false, ""}}) {
    SCOPED_TRACE(c.name);
    Tap tap;
    tap.tick(10);
    TapMixer::Input* stream = tap.join();
    std::int64_t next = 0;
    std::int64_t awaitedFrom = tap.present - kLimits.margin;
    if (c.resumes) {
      next = tap.play(stream, std::string(20, '1'));
      tap.mixer.setPlaying(stream, false, tap.present);
      tap.tick(20);
      tap.mixer.setPlaying(stream, true, tap.present);
      awaitedFrom = tap.present - kLimits.margin;
    }
    tap.tick(5);
    const std::int64_t stoppedAt = tap.present;
    const std::int64_t before = tap.mixer.droppedFrames();
    if (*c.after == '\0') {
      tap.mixer.stopAt(stoppedAt);
      int fragments = 0;
      while (!tap.mixer.stopped()) {
        tap.tick();
        ASSERT_LT(++fragments, 1000) << "the stop waits forever";
      }
      tap.finish();
      EXPECT_EQ(tap.mixer.droppedFrames(), stoppedAt - awaitedFrom) << "what it played up to the stop, counted";
      continue;
    }
    tap.stop(stream, c.after, next);
    EXPECT_EQ(tap.end(), stoppedAt);
    std::int64_t heard = 0;
    for (std::int64_t p = stoppedAt - 4 * kFragment; p < stoppedAt; ++p) heard += tap.at(p) != 0.0f ? 1 : 0;
    EXPECT_EQ(heard, 4 * kFragment) << "what it played up to the stop";
    EXPECT_EQ(tap.mixer.droppedFrames(), before);
  }
}

// A stream the server held back for longer than the sum waits, so that the sum went on
// without it, still plays at the stop: the stop waits for what it played up to the stop
// as for any stream that plays, takes what comes in time, and counts the rest, to the
// frame. Its audio must not end up neither in the track nor counted because the tap ended
// before the server handed it over.
TEST(PulseTapMixer, AStreamTheSumWentOnWithoutStillOwesWhatItPlayedUpToTheStop) {
  for (const bool comes : {false, true}) {
    SCOPED_TRACE(comes ? "its audio comes during the stop" : "its audio never comes");
    Tap tap;
    TapMixer::Input* pacing = tap.join();  // plays silence on time, so the sum goes on
    TapMixer::Input* held = tap.join();
    std::vector<float> silence(kFragment, 0.0f);
    std::int64_t nextPacing = 0, nextHeld = 0;
    const auto fragment = [&](bool heldDelivers) {
      tap.mixer.push(pacing, silence.data(), kFragment, nextPacing, tap.present);
      nextPacing += kFragment;
      if (heldDelivers) {
        tap.deliver(held, nextHeld, kFragment, 100001);
        nextHeld += kFragment;
      }
      tap.tick();
    };
    for (int i = 0; i < 10; ++i) fragment(true);
    const std::int64_t heldFrom = nextHeld;
    for (std::int64_t f = 0; f < kLimits.longestWait + kRate; f += kFragment) fragment(false);
    const std::int64_t stoppedAt = tap.present;
    const auto first = tap.positionOf(100001);
    ASSERT_TRUE(first);
    ASSERT_LT(*first + heldFrom, tap.end()) << "the sum went on without it";
    const std::int64_t owed = stoppedAt - (*first + heldFrom);  // what it played from its hold up to the stop
    tap.mixer.stopAt(stoppedAt);
    tap.mix();
    if (comes) {
      // A fragment later, all of it at once, up to what has played by then.
      fragment(false);
      const std::int64_t through = heldFrom + owed + kFragment;
      for (; nextHeld < through;) {
        tap.deliver(held, nextHeld, kFragment, 100001);
        nextHeld += kFragment;
      }
    }
    for (int fragments = 0; !tap.mixer.stopped(); ++fragments) {
      fragment(false);
      ASSERT_LT(fragments, 2000) << "the stop waits forever";
    }
    tap.finish();
    EXPECT_EQ(tap.end(), stoppedAt);
    std::set<float> inTheSum(tap.sum.begin(), tap.sum.end());
    std::int64_t inPlace = 0;
    for (std::int64_t n = heldFrom; n < heldFrom + owed; ++n) inPlace += inTheSum.count(100001.0f + static_cast<float>(n)) ? 1 : 0;
    if (comes) {
      EXPECT_GT(inPlace, 0) << "what came in time is in the track";
    }
    EXPECT_EQ(tap.mixer.droppedFrames(), owed - inPlace) << "of " << owed << " frames played from the hold to the stop";
  }
}

// A stream that plays but of which nothing came since it joined or played again, until
// the sum went on without it: a server that never hands its monitor anything, or does so
// tens of seconds late. All it played from there is owed, not only what it played after
// the sum went on: what never comes of it is counted, to the frame, once that is known
// (its audio begins later, or the stop's wait for it is over), and what comes is in place.
TEST(PulseTapMixer, AStreamOfWhichNothingCameBeforeTheSumWentOnOwesAllItPlayedFromThere) {
  struct Case {
    const char* name;
    bool playsAgain;  // it played, was corked and plays again; else it joins
    bool comes;       // its audio comes, on time from then on, once the sum went on; else never
  };
  for (const Case& c : {Case{"joins, never comes", false, false}, Case{"joins, comes late", false, true},
                        Case{"plays again, never comes", true, false}, Case{"plays again, comes late", true, true}}) {
    SCOPED_TRACE(c.name);
    Tap tap;
    tap.tick(10);
    TapMixer::Input* stream = tap.join();
    std::int64_t next = 0;
    if (c.playsAgain) {
      next = tap.play(stream, std::string(20, '1'));
      tap.mixer.setPlaying(stream, false, tap.present);
      tap.tick(20);
      tap.mixer.setPlaying(stream, true, tap.present);
    }
    const std::int64_t unheardFrom = tap.present - kLimits.margin;
    const std::int64_t before = tap.mixer.droppedFrames();
    tap.tick(static_cast<int>((kLimits.longestWait + kRate) / kFragment));
    ASSERT_GT(tap.end(), unheardFrom + kLimits.longestWait) << "the sum went on without it";
    if (!c.comes) {
      const std::int64_t stoppedAt = tap.present;
      tap.mixer.stopAt(stoppedAt);
      for (int fragments = 0; !tap.mixer.stopped(); ++fragments) {
        tap.tick();
        ASSERT_LT(fragments, 1000) << "the stop waits forever";
      }
      tap.finish();
      EXPECT_EQ(tap.mixer.droppedFrames() - before, stoppedAt - unheardFrom) << "all it played up to the stop";
      continue;
    }
    // Its count goes on where it stood; the server hands it over on time from now on.
    const std::int64_t firstLate = next;
    next = tap.play(stream, std::string(40, '1'), next);
    tap.finish();
    const auto first = tap.positionOf(1.0f + static_cast<float>(firstLate));
    ASSERT_TRUE(first);
    for (std::int64_t n = firstLate; n < next; ++n) {
      ASSERT_EQ(tap.at(*first + (n - firstLate)), 1.0f + static_cast<float>(n)) << "frame " << n << " in place";
    }
    EXPECT_EQ(tap.mixer.droppedFrames() - before, *first - unheardFrom) << "what it played before its audio came";
  }
}

// A monitor of which nothing ever came (a silent stream that a starved connection never
// served), once the sum has gone on without it, holds nothing any more: the stop does not
// wait for it, and a new monitor of its stream takes over at once, in the sum from where it
// is heard. What the stream played meanwhile is counted, as never come.
TEST(PulseTapMixer, AMonitorNeverHeardHoldsNothingOnceTheSumWentOnWithoutIt) {
  for (const bool movesToANewMonitor : {false, true}) {
    SCOPED_TRACE(movesToANewMonitor ? "a new monitor takes over" : "the tap stops");
    Tap tap;
    tap.tick(10);
    TapMixer::Input* never = tap.join();
    const std::int64_t joinedAt = tap.present - kLimits.margin;
    tap.tick(static_cast<int>((kLimits.longestWait + kRate) / kFragment));
    ASSERT_GT(tap.end(), joinedAt + kLimits.longestWait) << "the sum went on without it";
    if (!movesToANewMonitor) {
      const std::int64_t stoppedAt = tap.present;
      tap.mixer.stopAt(stoppedAt);
      tap.mix();
      EXPECT_TRUE(tap.mixer.stopped()) << "the stop waits for a monitor of which nothing ever came";
      tap.finish();
      EXPECT_EQ(tap.end(), stoppedAt);
      EXPECT_EQ(tap.mixer.droppedFrames(), stoppedAt - joinedAt) << "all it played up to the stop";
      continue;
    }
    TapMixer::Input* successor = tap.join();
    tap.mixer.handOver(never, successor, kFragment, tap.present);
    EXPECT_FALSE(tap.mixer.owes(never)) << "the old monitor still owes";
    EXPECT_FALSE(tap.mixer.owes(successor)) << "the new monitor waits for a seam";
    tap.mixer.remove(never);
    const std::int64_t next = tap.play(successor, std::string(20, '1'));
    EXPECT_EQ(tap.end(), tap.present - tap.mixer.margin()) << "the sum waited for the old monitor";
    const auto first = tap.positionOf(1);
    ASSERT_TRUE(first) << "the new monitor's audio is not in the sum";
    EXPECT_EQ(*first, tap.earliestBound()) << "placed where it was heard";
    for (std::int64_t n = 0; n < next && *first + n < tap.end(); ++n) {
      ASSERT_EQ(tap.at(*first + n), static_cast<float>(n + 1)) << "frame " << n << " in place";
    }
    EXPECT_EQ(tap.mixer.droppedFrames(), *first - joinedAt) << "what the stream played before it was heard";
  }
}

// The stop is the moment it was asked: buffers that reached the tap after it (while the
// tap was busy elsewhere) do not carry the track past it.
TEST(PulseTapMixer, TheStopIsWhereItWasAsked) {
  Tap tap;
  TapMixer::Input* stream = tap.join();
  std::int64_t next = tap.play(stream, std::string(30, '1'));
  const std::int64_t askedAt = tap.present;
  for (int i = 0; i < 5; ++i, next += kFragment) {  // reach the tap, not mixed yet
    tap.present += kFragment;
    tap.deliver(stream, next, kFragment);
  }
  tap.mixer.stopAt(askedAt);
  tap.mix();
  EXPECT_TRUE(tap.mixer.stopped());
  tap.finish();
  EXPECT_EQ(tap.end(), askedAt);
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);
}

// A stream moved to another output: PulseAudio ends its monitor, and a new one takes over.
// The new monitor's audio continues where the old one's ended: a gap between the two
// (PulseAudio gives a new monitor nothing until its output renders again) is silence,
// counted as dropped; what the new monitor hands over from before (PipeWire hands a new
// monitor a stream's last moments) is not mixed in twice.
TEST(PulseTapMixer, ANewMonitorOfAStreamContinuesWhereTheOldOneEnded) {
  struct Case {
    const char* name;
    std::int64_t gap;  // fragments of the stream's audio the new monitor lacks; negative: it repeats them
  };
  for (const Case& c : {Case{"a gap", 5}, Case{"history", -20}}) {
    SCOPED_TRACE(c.name);
    Tap tap;
    TapMixer::Input* old = tap.join();
    std::int64_t next = tap.play(old, std::string(30, '1'));
    const auto first = tap.positionOf(1);
    ASSERT_TRUE(first);
    const std::int64_t oldEnd = *first + next;
    TapMixer::Input* successor = tap.join();
    tap.mixer.replace(old, successor);
    // The new monitor counts from 0; its frame 0 is the stream's frame `from`.
    const std::int64_t from = next + c.gap * kFragment;
    std::int64_t count = 0;
    if (c.gap > 0) tap.tick(static_cast<int>(c.gap));
    for (std::int64_t f = 0; f < 40 * kFragment; f += kFragment, count += kFragment) {
      tap.deliver(successor, count, kFragment, static_cast<float>(from + 1));
      if (count >= -c.gap * kFragment) tap.tick();
    }
    tap.tick(10);
    EXPECT_EQ(tap.at(oldEnd - 1), static_cast<float>(next)) << "the old monitor's last frame";
    EXPECT_EQ(tap.positionOf(static_cast<float>(std::max(from, next) + 1)), oldEnd + std::max<std::int64_t>(0, c.gap) * kFragment)
        << "the new monitor's audio follows on";
    std::int64_t silent = 0;
    for (std::int64_t p = oldEnd; p < oldEnd + 20 * kFragment; ++p) silent += tap.at(p) == 0.0f ? 1 : 0;
    EXPECT_EQ(silent, std::max<std::int64_t>(0, c.gap) * kFragment);
    EXPECT_EQ(tap.mixer.droppedFrames(), silent) << "the gap is counted";
    for (const std::int64_t k : {-5 * kFragment, 10 * kFragment}) {
      EXPECT_EQ(tap.at(oldEnd + k), static_cast<float>(next + k + 1)) << "each frame once, at " << k;
    }
  }
}

// A stream's monitor moves to another connection while it plays: the new one takes over
// from its first buffer (a fragment at most), while the old one, which its connection may
// hold back, may not have delivered yet, or may have gone dry, still owes what the stream
// played up to their seam, and is let go once it owes nothing. The two deliver the same
// samples where they overlap, and the seam is found there: each frame of the stream is in
// the sum once, where the old monitor put the stream, though the new one's arrival puts it
// a few milliseconds off, and though it first repeats the stream's last moments
// (PipeWire's) or what the old one delivered (PulseAudio's), and though the tap stops or
// the stream ends before the old one has handed over what it held. Nothing is dropped but
// what neither monitor delivers.
//
// Around the hand-over the stream may repeat itself exactly, as a pure tone does every
// period: the two monitors then agree at every whole period of shift, and the seam is the
// one nearest the new monitor's own placement, so that one placed within half a period
// lands on the frame, not a period off (the stream's frames after the tone show where it
// went). Or it may be silent there, which no content places: the new monitor keeps its
// own placement, and what the seam repeats or skips is silence.
TEST(PulseTapMixer, AMonitorThatTakesOverFromALiveOneContinuesItsAudioWhole) {
  enum class Old { catchesUp, neverAgain, ends };
  enum class End { none, stop, stream };
  // What the stream plays from 8 fragments before the hand-over to 30 after it; each of
  // its frames elsewhere carries its own value.
  enum class Around { distinct, tone, silence };
  constexpr std::int64_t kPeriod = 48;  // 1 kHz
  struct Case {
    const char* name;
    int before;        // fragments the old monitor delivers on time first
    int pause;         // fragments the stream then does not play (its count stands still)
    int held;          // fragments it then plays that the old monitor's connection holds back
    int history;       // fragments played by the hand-over that the new monitor is handed first, a buffer each
    std::int64_t off;  // frames the new monitor's arrival puts its audio after the old one's
    Old old;           // after the hand-over: it hands over what it held and goes on, never again, or ends
    int catchUp;       // fragments after the hand-over until it hands over what it held
    End end = End::none;  // the tap stops, or the stream ends, a fragment after the hand-over
    Around around = Around::distinct;
  };
  const Case cases[] = {
      {"not held back", 30, 0, 0, 1, 0, Old::catchesUp, 0},
      {"held back", 30, 0, 6, 1, 0, Old::catchesUp, 3},
      {"the new one placed later", 30, 0, 6, 1, 144, Old::catchesUp, 3},
      {"the new one placed earlier", 30, 0, 0, 1, -144, Old::catchesUp, 0},
      {"the old one has not delivered yet", 0, 0, 6, 1, 0, Old::catchesUp, 3},
      {"the old one went dry and delivers again", 30, 100, 1, 1, 0, Old::catchesUp, 3},
      {"the old one went dry and never delivers again", 30, 100, 1, 1, 0, Old::neverAgain, 0},
      {"PipeWire's last moments first", 40, 0, 6, 34, 100, Old::catchesUp, 3},
      {"PulseAudio's overlap", 30, 0, 0, 2, -100, Old::catchesUp, 0},
      {"a gap, the old one held for good", 30, 0, 6, 1, 0, Old::neverAgain, 0},
      {"a gap, the old one's monitor ends", 30, 0, 6, 1, 0, Old::ends, 0},
      {"the tap stops while the old one is held back", 30, 0, 6, 1, 144, Old::catchesUp, 3, End::stop},
      {"the tap stops and the old one never delivers again", 30, 0, 6, 1, 0, Old::neverAgain, 0, End::stop},
      {"the stream ends while the old one is held back", 30, 0, 6, 1, -144, Old::catchesUp, 3, End::stream},
      {"a tone, the new one placed 20 frames later", 30, 0, 0, 1, 20, Old::catchesUp, 0, End::none, Around::tone},
      {"a tone, the new one placed 23 frames earlier", 30, 0, 0, 1, -23, Old::catchesUp, 0, End::none, Around::tone},
      {"a tone, held back, the new one placed 20 frames earlier", 30, 0, 6, 1, -20, Old::catchesUp, 3, End::none,
       Around::tone},
      {"silence, the new one placed later", 30, 0, 0, 1, 144, Old::catchesUp, 0, End::none, Around::silence},
      {"silence, held back, the new one placed earlier", 30, 0, 6, 1, -144, Old::catchesUp, 3, End::none,
       Around::silence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tap tap;
    TapMixer::Input* old = tap.join();
    const std::int64_t handedOverAt = (c.before + c.held + 1) * kFragment;  // the stream's frames by then
    const std::int64_t aroundFrom = handedOverAt - 8 * kFragment, aroundTo = handedOverAt + 30 * kFragment;
    const auto value = [&](std::int64_t n) {
      if (n < aroundFrom || n >= aroundTo || c.around == Around::distinct) return static_cast<float>(n + 1);
      return c.around == Around::tone ? static_cast<float>(n % kPeriod + 1) : 0.0f;
    };
    std::vector<std::int64_t> where;  // where the stream's frame n played
    std::int64_t oldNext = 0;         // the old monitor's next frame
    const auto plays = [&] {
      for (std::int64_t i = 0; i < kFragment; ++i) where.push_back(tap.present - kFragment + i);
    };
    const auto played = [&] { return static_cast<std::int64_t>(where.size()); };
    const auto oldDelivers = [&] {
      if (played() > oldNext) tap.deliverFrames(old, oldNext, played() - oldNext, value);
      oldNext = played();
    };
    for (int i = 0; i < c.before; ++i) {
      plays();
      oldDelivers();
      tap.tick();
    }
    tap.tick(c.pause);
    for (int i = 0; i < c.held; ++i) {
      plays();
      tap.tick();
    }

    // The new monitor counts from 0, its frame 0 being the stream's frame `base`.
    plays();
    const std::int64_t base = played() - c.history * kFragment;
    TapMixer::Input* successor = tap.join();
    tap.mixer.handOver(old, successor, kFragment, tap.present + c.off);
    std::int64_t count = 0;
    const auto successorDelivers = [&] {
      for (; base + count < played(); count += kFragment) {
        tap.deliverFrames(successor, count, kFragment, value, base, c.off);
      }
    };
    successorDelivers();
    if (c.old == Old::ends) {
      tap.mixer.remove(old);
      old = nullptr;
    }
    std::optional<std::int64_t> endedAt;
    for (int fragment = 0; fragment < 100; ++fragment) {
      if (fragment == 1 && c.end != End::none) {
        endedAt = tap.present;
        if (c.end == End::stop) tap.mixer.stopAt(tap.present);
        if (c.end == End::stream) tap.mixer.leave(successor, tap.present);
      }
      if (fragment > 0 && (c.end != End::stream || !endedAt)) plays();
      if (fragment > 0 && successor) successorDelivers();
      if (successor && c.end == End::stream && endedAt && !tap.mixer.owes(successor)) {
        tap.mixer.remove(successor);
        successor = nullptr;
      }
      if (old && c.old == Old::catchesUp && fragment >= c.catchUp) oldDelivers();
      if (old && !tap.mixer.owes(old)) {
        tap.mixer.remove(old);
        old = nullptr;
      }
      tap.tick();
    }
    tap.finish();
    EXPECT_EQ(old, nullptr) << "the old monitor still owes";
    if (c.end == End::stop) {
      EXPECT_EQ(tap.end(), *endedAt) << "the track ends at the stop";
    }
    if (c.end == End::stream) {
      EXPECT_EQ(successor, nullptr) << "the new monitor still owes after the stream ended";
    }

    // What neither monitor delivered: what the old one held before the new one's first frame.
    const std::int64_t missing = c.old == Old::catchesUp ? 0 : std::max<std::int64_t>(0, base - oldNext);
    std::vector<float> expected(tap.sum.size(), 0.0f);
    for (std::int64_t n = 0; n < played(); ++n) {
      if (c.end == End::stop && where[static_cast<std::size_t>(n)] >= *endedAt) break;  // not the track's
      // After a silence, the new monitor's own placement.
      const std::int64_t placed = c.around == Around::silence && n >= aroundTo ? c.off : 0;
      const std::int64_t at = where[static_cast<std::size_t>(n)] + placed - tap.begin;
      ASSERT_TRUE(at >= 0 && at < static_cast<std::int64_t>(expected.size())) << "frame " << n << " outside the sum";
      const bool lost = n >= oldNext && n < oldNext + missing;
      if (value(n) != 0.0f) expected[static_cast<std::size_t>(at)] = lost ? 0.0f : value(n);
    }
    std::int64_t wrong = 0;
    std::optional<std::int64_t> firstWrong;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (tap.sum[i] == expected[i]) continue;
      ++wrong;
      if (!firstWrong) firstWrong = tap.begin + static_cast<std::int64_t>(i);
    }
    EXPECT_EQ(wrong, 0) << "positions not holding the stream's frame once, in its place; the first at "
                        << firstWrong.value_or(0) << ": " << (firstWrong ? tap.at(*firstWrong) : 0.0f);
    EXPECT_EQ(tap.mixer.droppedFrames(), missing) << "of " << missing << " frames neither monitor delivered";
  }
}

// The server marks a hole in a stream's count where it lost frames: the hole is silence in
// its place, and counted as dropped only where it lies in the track. A hole past the stop,
// before the stream joined, or in what the other monitor of a hand-over carries there (the
// old one's audio past the seam, the new one's repeat of the stream's last moments) is
// not the track's loss: the track has that audio, or never had it.
TEST(PulseTapMixer, AHoleIsCountedOnlyWhereItLiesInTheTrack) {
  // A stream whose old monitor delivered 30 fragments on time, handed over to a new one
  // that is to be handed `history` fragments first, the last of them what plays now.
  struct HandOver {
    TapMixer::Input* old;
    TapMixer::Input* successor;
    std::int64_t base;  // the stream's frame the new monitor counts 0
  };
  const auto handOver = [](Tap& tap, int history) {
    TapMixer::Input* old = tap.join();
    tap.play(old, std::string(30, '1'));
    TapMixer::Input* successor = tap.join();
    tap.mixer.handOver(old, successor, kFragment, tap.present);
    return HandOver{old, successor, 31 * kFragment - history * kFragment};
  };
  struct Case {
    const char* name;
    std::int64_t counted;
    std::function<void(Tap&)> run;
  };
  const Case cases[] = {
      {"in the track", kFragment,
       [](Tap& tap) {
         TapMixer::Input* stream = tap.join();
         tap.play(stream, std::string(10, '1'));
         tap.play(stream, std::string(10, '1'), 11 * kFragment);
       }},
      {"past the stop", 0,
       [](Tap& tap) {
         TapMixer::Input* stream = tap.join();
         const std::int64_t next = tap.play(stream, std::string(30, '1'));
         tap.mixer.stopAt(tap.present);
         tap.deliver(stream, next, kFragment);  // what it played up to the stop
         tap.deliver(stream, next + 2 * kFragment, kFragment);
         while (!tap.mixer.stopped()) tap.tick();
       }},
      {"before the join, in a new stream's last moments", 0,
       [](Tap& tap) {
         tap.tick(40);
         TapMixer::Input* stream = tap.join();
         for (std::int64_t f = 0; f < 34; ++f) {
           if (f != 5) tap.deliver(stream, f * kFragment, kFragment);
         }
         tap.tick();
         tap.play(stream, std::string(20, '1'), 34 * kFragment);
       }},
      {"in the old monitor's audio past the seam", 0,
       [&](Tap& tap) {
         // It delivers on, a fragment lost, before the tap lets it go.
         const HandOver h = handOver(tap, 1);
         tap.deliver(h.successor, 0, kFragment, static_cast<float>(h.base + 1));
         tap.deliver(h.old, 30 * kFragment, kFragment);
         tap.deliver(h.old, 32 * kFragment, kFragment);
         tap.tick();
         tap.mixer.remove(h.old);
         for (std::int64_t count = kFragment; count < 20 * kFragment; count += kFragment) {
           tap.tick();
           tap.deliver(h.successor, count, kFragment, static_cast<float>(h.base + 1));
         }
       }},
      {"in the new monitor's repeat of the stream's last moments", 0,
       [&](Tap& tap) {
         const HandOver h = handOver(tap, 10);
         for (std::int64_t f = 0; f < 10; ++f) {
           if (f != 2) tap.deliver(h.successor, f * kFragment, kFragment, static_cast<float>(h.base + 1));
         }
         tap.deliver(h.old, 30 * kFragment, kFragment);
         tap.tick();
         tap.mixer.remove(h.old);
         for (std::int64_t count = 10 * kFragment; count < 30 * kFragment; count += kFragment) {
           tap.deliver(h.successor, count, kFragment, static_cast<float>(h.base + 1));
           tap.tick();
         }
       }},
      {"in the new monitor's audio past the seam", kFragment,
       [&](Tap& tap) {
         // The old monitor is held back while the new one's hole comes, and what it then
         // hands over ends before the hole: the seam is there.
         const HandOver h = handOver(tap, 1);
         std::int64_t count = 0;
         for (int f = 0; f < 6; ++f, count += kFragment) {
           if (f != 3) tap.deliver(h.successor, count, kFragment, static_cast<float>(h.base + 1));
           tap.tick();
         }
         tap.deliver(h.old, 30 * kFragment, 2 * kFragment);
         tap.tick();
         tap.mixer.remove(h.old);
         for (; count < 30 * kFragment; count += kFragment) {
           tap.deliver(h.successor, count, kFragment, static_cast<float>(h.base + 1));
           tap.tick();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tap tap;
    c.run(tap);
    tap.tick(10);
    tap.finish();
    EXPECT_EQ(tap.mixer.droppedFrames(), c.counted);
  }
}

// A queue begins small and grows as a hold needs; all queues together stay within their
// cap, and a queue that cannot grow further drops its oldest audio, counted.
TEST(PulseTapMixer, QueuesGrowAsAHoldNeedsWithinOneCap) {
  Tap tap;
  std::vector<TapMixer::Input*> streams;
  for (int i = 0; i < 20; ++i) streams.push_back(tap.join());
  EXPECT_LE(tap.mixer.queueCapacity(), 20 * kLimits.widestMargin / 2) << "twenty streams that hold nothing";
  // One stream held back 1.5 s while a second plays on: the second's queue holds it all.
  TapMixer::Input* held = streams[0];
  TapMixer::Input* steady = streams[1];
  std::int64_t nextHeld = tap.play(held, std::string(10, '1'));
  std::int64_t nextSteady = 0;
  for (int i = 0; i < 70; ++i, nextSteady += kFragment) {
    tap.deliver(steady, nextSteady, kFragment, 100001);
    tap.tick();
  }
  for (std::int64_t f = 0; f < 70 * kFragment; f += kFragment) tap.deliver(held, nextHeld + f, kFragment);
  nextHeld += 70 * kFragment;
  tap.tick(10);
  EXPECT_EQ(tap.mixer.droppedFrames(), 0);

  // Far more than the cap allows: held 2 s (the longest wait) while the other delivers
  // 30 s at once (far ahead of the clock, which is allowed 2 s), then more.
  const std::int64_t capped = tap.mixer.queueCapacity();
  EXPECT_LE(capped, kLimits.mostQueued);
  for (std::int64_t f = 0; f < 30 * kRate; f += kFragment) tap.deliver(steady, nextSteady + f, kFragment, 100001);
  EXPECT_LE(tap.mixer.queueCapacity(), std::max(capped, kLimits.mostQueued));
  EXPECT_GT(tap.mixer.droppedFrames(), 0) << "what did not fit is counted";
}

// A new stream's queue counts against the cap as a grown one does: one that does not fit
// is refused (the tap leaves its stream out, counted), and fits again once room is made.
TEST(PulseTapMixer, AQueueIsAddedOnlyWithinTheCap) {
  TapMixer sizing(1, kLimits, kPiece);
  sizing.add(sizing.makeInput());
  const std::int64_t first = sizing.queueCapacity();
  TapMixer::Limits limits = kLimits;
  limits.mostQueued = 3 * first + first / 2;
  TapMixer mixer(1, limits, kPiece);
  std::vector<TapMixer::Input*> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(mixer.add(mixer.makeInput()));
  EXPECT_THROW(mixer.add(mixer.makeInput()), std::bad_alloc);
  EXPECT_EQ(mixer.inputCount(), 3u);
  EXPECT_LE(mixer.queueCapacity(), limits.mostQueued);

  // Once a stream goes, a hold grows another queue into the room: still none for a new one.
  mixer.remove(streams[1]);
  mixer.collect();
  std::int64_t present = kFragment;
  mixer.advance(present, [](const float*, std::int64_t, std::int64_t) {});
  std::vector<float> samples(kFragment, 0.5f);
  for (std::int64_t f = 0; f < 2 * first + first / 2; f += kFragment) {
    mixer.push(streams[0], samples.data(), kFragment, f, present);
  }
  EXPECT_GT(mixer.queueCapacity(), 3 * first);
  EXPECT_LE(mixer.queueCapacity(), limits.mostQueued);
  EXPECT_THROW(mixer.add(mixer.makeInput()), std::bad_alloc) << "the grown queue holds the room";
  mixer.remove(streams[2]);
  mixer.collect();
  EXPECT_NO_THROW(mixer.add(mixer.makeInput()));
  EXPECT_LE(mixer.queueCapacity(), limits.mostQueued);
}

}  // namespace
}  // namespace vorn
