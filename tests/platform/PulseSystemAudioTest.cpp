// System audio over a private PulseAudio daemon: its playback streams as audio processes,
// the default output, the capture probe, and taps that record one application's streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "Platform/HostClock.hpp"
#include "Platform/Linux/Pulse/PulseConnection.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Platform/Linux/Pulse/PulseSystemAudio.hpp"
#include "Platform/Linux/Pulse/PulseTapHooks.hpp"
#include "Platform/Linux/Pulse/PulseTapSum.hpp"
#include "Platform/PrivacyService.hpp"
#include "Platform/SystemAudio.hpp"
#include "support/BusyLoops.hpp"
#include "support/Environment.hpp"
#include "support/PipeWireDaemon.hpp"
#include "support/PulseAudioDaemon.hpp"
#include "support/Sanitizers.hpp"
#include "support/SoundServer.hpp"
#include "support/SoundServerRelay.hpp"
#include "support/TempFolder.hpp"
#include "support/ToneHoles.hpp"
#include "support/ToneServerTest.hpp"
#include "support/Tones.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// What a tap delivers, mixed to mono 16-bit as the capture ring would hold it.
struct Delivered {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::int16_t> samples;
  // Whether the last buffer carried a host time: the first ones wait for the stream's
  // timing to steady.
  bool timed = false;
  // The first sample of the first buffer that carried a host time, and that time: where the
  // samples lie on the host clock.
  std::optional<std::pair<std::size_t, std::uint64_t>> firstTimed;

  SystemAudio::Callback callback() {
    return [this](const AudioInputBuffer& buffer) {
      std::lock_guard lock(mutex);
      timed = buffer.hostTime.has_value();
      if (timed && !firstTimed) firstTimed.emplace(samples.size(), *buffer.hostTime);
      for (std::int64_t f = 0; f < buffer.frames; ++f) {
        double sum = 0;
        for (int c = 0; c < buffer.channelCount; ++c) sum += buffer.channels[0][f * buffer.channelCount + c];
        samples.push_back(static_cast<std::int16_t>(std::lround(std::clamp(sum / buffer.channelCount, -1.0, 1.0) * 32767)));
      }
      arrived.notify_all();
    };
  }
  // Waits until `count` samples have arrived; the guard only keeps a broken test from
  // hanging. The sum may stand still behind the clock for its longest catch-up anywhere in
  // what a test waits for, not only at the start: for a stream the server holds back, and
  // for one that joined and has not delivered yet (a full PipeWire starves the monitors on
  // the shared connection now and then for many seconds). The guard is that much past the
  // twenty seconds that cover the longest stretch a test here waits for.
  bool waitFor(std::size_t count) {
    constexpr std::chrono::seconds guard{static_cast<int>(SystemAudioTap::kLongestCatchUpSeconds) + 20};
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, guard, [&] { return samples.size() >= count; });
  }
  std::vector<std::int16_t> copy() {
    std::lock_guard lock(mutex);
    return samples;
  }
  std::optional<std::pair<std::size_t, std::uint64_t>> timedAt() {
    std::lock_guard lock(mutex);
    return firstTimed;
  }
};

double hostTicksPerSecond() {
  const HostTimeBase base = HostClock::current().timeBase();
  return 1e9 * base.denom / base.numer;
}

// One application's stream recorded a second time, outside the code under test: a monitor
// of that stream alone, on a connection of its own straight to the server, in 16-bit mono
// (which the server keeps 43 s of while it holds the recording back). Each frame lies where
// the stream's own count puts it. What the server lost of this recording is kept as full
// scale, which no run of zeros matches: it says nothing of what the stream played. Frame 0
// was heard at the earliest host time that every buffer's arrival allows (a buffer's last
// frame was heard by the time it came), as the tap places a stream.
class SecondRecording {
 public:
  SecondRecording(std::uint32_t sinkInput, double rate) : rate_(rate) {
    pulse::Stream::Options options;
    options.name = "second recording";
    options.monitorSinkInput = sinkInput;
    options.sampleRate = static_cast<std::uint32_t>(rate);
    options.channels = 1;
    options.fragmentFrames = 1024;
    options.sixteenBit = true;
    stream_ = pulse::Stream::record(connection_, options,
                                    [this](const float* data, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
                                      heard(data, frames, timing);
                                    });
  }
  ~SecondRecording() { stream_.reset(); }  // its callback ends before what it writes into goes

  // What stands for audio the server lost of the recording.
  static constexpr std::int16_t kLost = 32767;

  // Waits until the recording holds what was heard up to `hostTime`, or `guard` passed.
  bool waitUntilHeard(double hostTime, std::chrono::seconds guard) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, guard, [&] {
      return !samples_.empty() &&
             frameZero_ + static_cast<double>(samples_.size()) / rate_ * hostTicksPerSecond() >= hostTime;
    });
  }
  // The recording, and the frame of it heard at `hostTime` (none when that was before it began).
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::optional<std::size_t> frameAt(double hostTime) {
    std::lock_guard lock(mutex_);
    const double frame = (hostTime - frameZero_) / hostTicksPerSecond() * rate_;
    if (!(frame >= 0)) return std::nullopt;
    return static_cast<std::size_t>(std::llround(frame));
  }

 private:
  void heard(const float* data, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
    std::lock_guard lock(mutex_);
    if (!origin_) origin_ = timing.position;
    const auto first = static_cast<std::size_t>(timing.position - *origin_);
    frameZero_ = std::min(frameZero_, static_cast<double>(timing.now) -
                                          static_cast<double>(first + frames) / rate_ * hostTicksPerSecond());
    if (samples_.size() < first) samples_.resize(first, kLost);
    if (samples_.size() == first) {
      for (std::size_t f = 0; f < frames; ++f) {
        samples_.push_back(static_cast<std::int16_t>(std::lround(std::clamp(data[f], -1.0f, 1.0f) * 32767)));
      }
    }
    arrived_.notify_all();
  }

  double rate_;
  pulse::Connection connection_{"vorn-test-second-recording"};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<std::int64_t> origin_;  // the stream's count of frame 0
  double frameZero_ = std::numeric_limits<double>::infinity();
  std::vector<std::int16_t> samples_;
  std::unique_ptr<pulse::Stream> stream_;  // last: its callback writes into the members above
};

// What an application plays where a skip or a repeat is judged: seeded noise
// (testing::writeNoise()), which matches a recording of itself at one shift only, so that
// a stretch skipped or repeated shows whatever its length. A tone would match itself a
// whole number of periods on.
constexpr double kNoisePeak = 0.25;
const double kNoiseLevel = kNoisePeak / std::sqrt(3.0);  // its RMS

// Whether samples[at, at + count) is heard[from, from + count): at a gain of its own (the
// server mixes the stream down to mono its own way: PipeWire 3 dB above the tap's mean of
// the channels) and but for a hundred-thousandth of the energy (rounding leaves about a
// billionth). `difference`, when given, keeps the least share of the energy left so far.
bool sameAudio(const std::vector<std::int16_t>& samples, std::size_t at, std::size_t count,
               const std::vector<std::int16_t>& heard, std::ptrdiff_t from, double* difference = nullptr) {
  if (from < 0 || static_cast<std::size_t>(from) + count > heard.size()) return false;
  double energy = 0, cross = 0, own = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double s = samples[at + i], h = heard[static_cast<std::size_t>(from) + i];
    energy += s * s;
    cross += s * h;
    own += h * h;
  }
  if (own == 0 || energy == 0) return false;
  const double gain = cross / own;
  // What is left of the track's stretch once the recording's, at that gain, is taken away.
  const double left = (energy - gain * cross) / energy;
  if (difference) *difference = std::min(*difference, left);
  return left < 1e-5 && gain > 0.5 && gain < 2;
}

// Where in heard[around - reach, around + reach] samples[at, at + count) is (sameAudio()).
std::optional<std::ptrdiff_t> findAudio(const std::vector<std::int16_t>& samples, std::size_t at, std::size_t count,
                                        const std::vector<std::int16_t>& heard, std::ptrdiff_t around,
                                        std::ptrdiff_t reach, double* difference = nullptr) {
  for (std::ptrdiff_t from = std::max<std::ptrdiff_t>(around - reach, 0); from <= around + reach; ++from) {
    if (sameAudio(samples, at, count, heard, from, difference)) return from;
  }
  return std::nullopt;
}

// Where heard[at, at + count) lies in `played` (sameAudio()), sought over all of it: the
// signs of its first frames first, which noise shares with a stretch of itself elsewhere
// once in 2^24.
std::optional<std::ptrdiff_t> findInPlayed(const std::vector<std::int16_t>& heard, std::size_t at, std::size_t count,
                                           const std::vector<std::int16_t>& played) {
  constexpr std::size_t kSigns = 24;
  if (count < kSigns || at + count > heard.size()) return std::nullopt;
  const auto sign = [](int v) { return (v > 0) - (v < 0); };
  for (std::size_t from = 0; from + count <= played.size(); ++from) {
    std::size_t i = 0;
    while (i < kSigns && sign(heard[at + i]) == sign(played[from + i])) ++i;
    if (i == kSigns && sameAudio(heard, at, count, played, static_cast<std::ptrdiff_t>(from))) {
      return static_cast<std::ptrdiff_t>(from);
    }
  }
  return std::nullopt;
}

constexpr std::size_t kDepartureBlock = 480;  // 10 ms

// Where the stream itself departs from what the application wrote (`played`), as a
// recording of it outside the tap heard it: the first frame of each 10-ms block of
// heard[first, end) that does not follow on from the block before in `played` (a player
// that ran dry: its dropout's zeros, the audio it lost). Blocks the recording lost say
// nothing.
std::vector<std::size_t> departures(const std::vector<std::int16_t>& heard, std::size_t first, std::size_t end,
                                    const std::vector<std::int16_t>& played) {
  constexpr std::size_t kBlock = kDepartureBlock;
  std::vector<std::size_t> found;
  std::optional<std::ptrdiff_t> offset;  // from the recording's frames to `played`'s
  for (std::size_t at = first; at + kBlock <= std::min(end, heard.size()); at += kBlock) {
    const auto blockBegin = heard.begin() + static_cast<std::ptrdiff_t>(at);
    if (std::find(blockBegin, blockBegin + kBlock, SecondRecording::kLost) != blockBegin + kBlock) continue;
    const auto a = static_cast<std::ptrdiff_t>(at);
    if (offset && sameAudio(heard, at, kBlock, played, a + *offset)) continue;
    const auto where = findInPlayed(heard, at, kBlock, played);
    if (offset || !where) found.push_back(at);
    if (where) offset = *where - a;
  }
  return found;
}

// A run of the second recording is the track's when, the two lined up by the host clock,
// it lies within 25 ms of it (findZeroRuns(): each recording places the stream by the
// earliest its buffers allow, which put the same run a few frames apart) and is as long,
// but for a frame at either end that is zero by chance.
constexpr std::size_t kSameRunLength = 2;

// How a busy PipeWire hands each monitor of a stream its own copy of the stream's dropout:
// by whole quanta of 512 frames (a quantum of the audio played early, a quantum of
// silence, or not), its count unbroken, up to four of them, so that the stretches around
// the dropout differ, and from there the two lie whole quanta apart. Seen in what the
// server handed the tap's own monitor, before the tap touched it: its count ran on where
// the second recording had the dropout's silence, and it went on 512 frames ahead.
constexpr std::ptrdiff_t kQuantum = 512;
constexpr std::ptrdiff_t kMostQuantaApart = 4;

// Holds samples[first, first + tenths tenths) of a tap's track (`delivered`, at `rate`) to
// `second`, the stream recorded outside the tap, as the application played it (`played`,
// the noise it wrote). The two are lined up by the host clock, then by their content: the
// first tenth judged is found within 0.1 s of where the host clock puts it, and from there
// every tenth must be, sample for sample (sameAudio()), what the second recording heard at
// that same offset. A tenth found at another offset is a stretch of the stream skipped or
// repeated, wherever it lies and however long; the noise finds it at no other. Where the
// second recording lost audio, the tenth holds the noise at its level.
//
// Whole as the application played it, that is. A busy player runs dry now and then, and
// PipeWire plays its dropout as a quantum (512 or 1024 frames) of exact zeros, which every
// recording of the stream that gets it has to the sample: the track must keep it. So a run
// of zeros that the second recording has too, as long and within 25 ms, is the stream's;
// and where the stream departs from what the application wrote (departures(), measured on
// the second recording against the noise), each monitor may have its own copy of the
// dropout, whole quanta apart (kQuantum): a tenth within four quanta of such a departure
// is judged by the noise's level in its 5-ms blocks that hold no zeros, a run of zeros of
// whole quanta there in the track alone is the stream's, and across it the offset may move
// by whole quanta, four at most. Every other run of zeros of 5 ms or more fails, as does
// any other move. `where` names a frame of the track for a failure's message; `server`
// names the server.
void expectAsPlayed(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t tenths, double rate,
                    Delivered& delivered, SecondRecording& second, const std::vector<std::int16_t>& played,
                    const std::string& server, const std::function<std::string(std::size_t)>& where) {
  const auto tenth = static_cast<std::size_t>(rate / 10);
  const std::size_t end = first + tenths * tenth;
  ASSERT_GE(first, tenth);
  ASSERT_LE(end, samples.size());
  const auto timedAt = delivered.timedAt();
  ASSERT_TRUE(timedAt) << "the tap's track carries no host time";
  const double ticks = hostTicksPerSecond();
  const auto hostTimeOf = [&](std::size_t frame) {
    return static_cast<double>(timedAt->second) +
           (static_cast<double>(frame) - static_cast<double>(timedAt->first)) / rate * ticks;
  };
  // Searched from a tenth before the stretch, so that a run at its start lies between sound.
  const std::size_t from = first - tenth;
  // The server may hold the second recording back too: it shows nothing until it has come,
  // and past the stretch by as far as the host clock may be off and a dropout spread.
  if (!second.waitUntilHeard(hostTimeOf(end) + 0.25 * ticks, 30s)) {
    GTEST_SKIP() << server << " held the test's own recording of the stream back for 30 s";
  }
  const auto heard = second.samples();
  const auto heardFrom = second.frameAt(hostTimeOf(from));
  ASSERT_TRUE(heardFrom) << "the second recording began after the judged stretch";
  const auto reach = static_cast<std::ptrdiff_t>(rate / 10);
  const auto apart = kMostQuantaApart * kQuantum;
  // The stream's departures, from as far before the stretch as the host clock may be off.
  const auto heardEnd = static_cast<std::ptrdiff_t>(*heardFrom + (end - from)) + 2 * reach;
  const std::vector<std::size_t> departed =
      departures(heard, static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(*heardFrom) - 2 * reach)),
                 static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, heardEnd)), played);
  // Whether the stream departs within `spread` frames of heard[a, b).
  const auto departsNear = [&](std::ptrdiff_t a, std::ptrdiff_t b, std::ptrdiff_t spread) {
    return std::any_of(departed.begin(), departed.end(), [&](std::size_t d) {
      const auto at = static_cast<std::ptrdiff_t>(d);
      return at + static_cast<std::ptrdiff_t>(kDepartureBlock) > a - spread && at < b + spread;
    });
  };

  const testing::ZeroRuns zeros =
      testing::findZeroRuns(samples, from, {&heard, *heardFrom}, end - from, kSameRunLength);
  const auto describeRuns = [&](const std::vector<testing::Stretch>& runs) {
    std::string text;
    for (const testing::Stretch& run : runs) {
      text += (text.empty() ? "" : ", ") + std::to_string(run.end - run.first) + " frames " + where(from + run.first);
    }
    return text.empty() ? std::string("none") : text;
  };
  // A run the second recording lacks is still the stream's dropout where the stream departs
  // near it (lined up by the host clock, as far as that may be off) and it is whole quanta.
  std::vector<testing::Stretch> lost;
  for (const testing::Stretch& run : zeros.lostOnTheWay) {
    const auto length = static_cast<std::ptrdiff_t>(run.end - run.first);
    const std::ptrdiff_t quanta = (length + kQuantum / 2) / kQuantum;
    const bool wholeQuanta = quanta >= 1 && std::abs(length - quanta * kQuantum) <= static_cast<std::ptrdiff_t>(kSameRunLength);
    const auto heardAt = second.frameAt(hostTimeOf(from + run.first));
    if (wholeQuanta && heardAt &&
        departsNear(static_cast<std::ptrdiff_t>(*heardAt), static_cast<std::ptrdiff_t>(*heardAt) + length, reach + apart)) {
      continue;
    }
    lost.push_back(run);
  }
  EXPECT_EQ(describeRuns(lost), "none")
      << "runs of zeros in the track that the second recording of the stream does not have (all the track's: "
      << describeRuns(zeros.runs) << ")";
  std::printf("%s: runs of zeros in the judged stretch of the track %zu, of them in the second recording too %zu: %s; "
              "the stream departs from what the application wrote %zu times\n",
              server.c_str(), zeros.runs.size(), zeros.runs.size() - zeros.lostOnTheWay.size(),
              describeRuns(zeros.runs).c_str(), departed.size());

  // The stream's own runs, in frames of the track.
  std::vector<testing::Stretch> own;
  for (const testing::Stretch& run : zeros.runs) {
    const bool notOwn = std::any_of(zeros.lostOnTheWay.begin(), zeros.lostOnTheWay.end(),
                                    [&](const testing::Stretch& l) { return l.first == run.first; });
    if (!notOwn) own.push_back({from + run.first, from + run.end});
  }
  const auto holdsAnOwnRun = [&](std::size_t a, std::size_t b) {  // within frames [a, b)
    return std::any_of(own.begin(), own.end(), [&](const testing::Stretch& run) { return run.first < b && a < run.end; });
  };
  const auto holdsZeros = [&](std::size_t a, std::size_t b) {
    return std::any_of(zeros.runs.begin(), zeros.runs.end(),
                       [&](const testing::Stretch& run) { return from + run.first < b && a < from + run.end; });
  };
  const auto lostBy = [&](std::ptrdiff_t a, std::ptrdiff_t b) {  // the second recording, within frames [a, b)
    const auto clamp = [&](std::ptrdiff_t f) { return heard.begin() + std::clamp<std::ptrdiff_t>(f, 0, std::ssize(heard)); };
    return std::find(clamp(a), clamp(b), SecondRecording::kLost) != clamp(b);
  };
  const double level = kNoiseLevel * 32767 / 32768;  // as testing::rms() reads it
  const auto block = static_cast<std::size_t>(rate / 200);
  std::optional<std::ptrdiff_t> offset;  // from the track's frames to the second recording's
  bool acrossADeparture = false;         // a tenth since the offset last held was judged by level
  int matched = 0, byLevel = 0, unheard = 0, moves = 0;
  // How much of the stretch was held sample for sample, said whatever the outcome.
  const auto tell = [&] {
    std::printf("%s: of %zu tenths, %d the second recording's at one offset (moved by whole quanta %d times), %d judged "
                "by level beside the stream's dropouts, %d where the second recording lost audio\n",
                server.c_str(), tenths, matched, moves, byLevel, unheard);
  };
  for (std::size_t at = first; at < end; at += tenth) {
    SCOPED_TRACE(where(at));
    const auto track = static_cast<std::ptrdiff_t>(at);
    const std::optional<std::size_t> clockAt = second.frameAt(hostTimeOf(at));
    ASSERT_TRUE(clockAt) << "the tenth lies before the second recording began";
    const std::ptrdiff_t heardAt = offset ? track + *offset : static_cast<std::ptrdiff_t>(*clockAt);
    const std::ptrdiff_t spread = offset ? apart : reach + apart;
    if (holdsAnOwnRun(at, at + tenth) || departsNear(heardAt, heardAt + static_cast<std::ptrdiff_t>(tenth), spread)) {
      double sum = 0;
      int blocks = 0;
      for (std::size_t b = at; b + block <= at + tenth; b += block) {
        if (holdsZeros(b, b + block)) continue;
        sum += testing::rms(samples, b, block);
        ++blocks;
      }
      if (blocks > 0) {
        ASSERT_NEAR(sum / blocks, level, 0.08 * level) << "beside the stream's own dropout";
      }
      acrossADeparture = true;
      ++byLevel;
      continue;
    }
    double difference = 1;
    if (!offset) {
      if (const auto found = findAudio(samples, at, tenth, heard, heardAt, reach, &difference)) {
        offset = *found - track;
        acrossADeparture = false;
        ++matched;
        continue;
      }
      if (lostBy(heardAt - reach, heardAt + reach + static_cast<std::ptrdiff_t>(tenth))) {
        ASSERT_NEAR(testing::rms(samples, at, tenth), level, 0.08 * level) << "where the second recording lost audio";
        ++unheard;
        continue;
      }
      ADD_FAILURE() << "the tenth is not what the stream played: it holds " << testing::rms(samples, at, tenth) / level
                    << " of the noise's level, and its closest match within 0.1 s of where the host clock puts it "
                    << "leaves " << difference << " of its energy";
      tell();
      return;
    }
    if (sameAudio(samples, at, tenth, heard, heardAt, &difference)) {
      acrossADeparture = false;
      ++matched;
      continue;
    }
    // Where the second recording lost audio it says nothing: there the noise's level is judged.
    if (lostBy(heardAt, heardAt + static_cast<std::ptrdiff_t>(tenth))) {
      ASSERT_NEAR(testing::rms(samples, at, tenth), level, 0.08 * level) << "where the second recording lost audio";
      ++unheard;
      continue;
    }
    if (const auto found = findAudio(samples, at, tenth, heard, heardAt, reach, &difference)) {
      const std::ptrdiff_t moved = *found - heardAt;
      if (acrossADeparture && moved % kQuantum == 0 && std::abs(moved) <= apart) {
        // Each monitor's own copy of the stream's dropout.
        *offset += moved;
        acrossADeparture = false;
        ++moves;
        ++matched;
        continue;
      }
      ADD_FAILURE() << "the tenth is the stream's audio " << std::abs(moved) << " frames "
                    << (moved > 0 ? "further on than the tenth before it: a skip" : "back from the tenth before it: a repeat");
    } else {
      ADD_FAILURE() << "the tenth is not what the stream played: it holds " << testing::rms(samples, at, tenth) / level
                    << " of the noise's level, the second recording's tenth there "
                    << testing::rms(heard, static_cast<std::size_t>(std::max<std::ptrdiff_t>(heardAt, 0)), tenth) / level
                    << ", and its closest match within 0.1 s leaves " << difference << " of its energy";
    }
    tell();
    return;
  }
  tell();
}

// The audio process of `pid` once the server lists it playing.
std::optional<SystemAudioProcess> awaitPlaying(std::int32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& process : SystemAudio::system().audioProcesses()) {
      if (process.pid == pid && process.isRunningOutput) return process;
    }
    std::this_thread::yield();
  }
  ADD_FAILURE() << "pid " << pid << " never played";
  return std::nullopt;
}

// Waits until `source`, recorded on a connection of its own (not the code's under test),
// has delivered `seconds` of audio: the time a test lets pass, by the server's own clock.
void hear(const std::string& source, double seconds) {
  pulse::Connection listening("listener");
  std::mutex mutex;
  std::condition_variable more;
  std::int64_t heard = 0;
  pulse::Stream::Options options;
  options.device = source;
  options.fragmentFrames = 1024;
  auto stream = pulse::Stream::record(listening, options, [&](const float*, std::size_t frames, const auto&) {
    std::lock_guard lock(mutex);
    heard += static_cast<std::int64_t>(frames);
    more.notify_all();
  });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(more.wait_for(lock, 60s, [&] { return heard >= static_cast<std::int64_t>(seconds * options.sampleRate); }))
      << source << " stood still";
}

class PulseSystemAudioTest : public testing::PulseAudioTest {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    PulseAudioTest::SetUp();
    testing::writeTone(temp / "a.raw", 1000, 0.25, 30);
    testing::writeTone(temp / "b.raw", 3000, 0.25, 30);
  }

  double sinkRate() { return pulse::Connection::shared().sink("speakers")->sampleRate; }

  testing::TempFolder temp;
};

TEST_F(PulseSystemAudioTest, PlaybackStreamsAreTheAudioProcesses) {
  auto a = testing::playTone(temp / "a.raw", "com.example.a");
  const auto listed = awaitPlaying(a->pid());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->bundleID, "com.example.a");
  pulse::Connection connection("vorn-test");
  const auto inputs = connection.sinkInputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(listed->objectID, inputs[0].index);
}

TEST_F(PulseSystemAudioTest, TheNullSinkIsAPlainOutputThatMayBeRecorded) {
  const auto output = SystemAudio::system().defaultOutput();
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, (SystemAudioOutput{SystemAudioOutput::Port::other, ""}));
  EXPECT_EQ(SystemAudio::system().probeCapture(), 0);
  EXPECT_EQ(PrivacyService::system().preflight("kTCCServiceAudioCapture"), 0);
  EXPECT_EQ(PrivacyService::system().preflight("kTCCServiceAccessibility"), 2);
  EXPECT_TRUE(pulse::Connection::shared().sourceOutputs().empty()) << "the probe leaves no stream behind";

  daemon().kill();
  EXPECT_FALSE(SystemAudio::system().defaultOutput());
  EXPECT_EQ(SystemAudio::system().probeCapture(), 2) << "no server: cannot tell";
  try {
    SystemAudio::system().audioProcesses();
    FAIL() << "listed without a server";
  } catch (const SystemAudioError& error) {
    EXPECT_EQ(error.kind(), SystemAudioError::Kind::listing);
    EXPECT_NE(error.code(), 0);
  }
  Delivered delivered;
  SystemAudioTapRequest everything;
  everything.systemWide = true;
  try {
    SystemAudio::system().startTap(everything, delivered.callback());
    FAIL() << "a tap without a server";
  } catch (const SystemAudioError& error) {
    EXPECT_EQ(error.kind(), SystemAudioError::Kind::streamFailed);
  }
}

TEST_F(PulseSystemAudioTest, AnApplicationsTapRecordsItsStreamsAloneAndThoseThatStartLater) {
  auto a = testing::playTone(temp / "a.raw", "com.example.a");
  auto b = testing::playTone(temp / "b.raw", "com.example.b");
  const auto listedA = awaitPlaying(a->pid());
  ASSERT_TRUE(listedA);
  ASSERT_TRUE(awaitPlaying(b->pid()));

  Delivered delivered;
  SystemAudioTapRequest request;
  request.processes = {listedA->objectID};
  request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  const double rate = sinkRate();
  EXPECT_EQ(tap->format(), (SystemAudioFormat{rate, 2}));
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(rate)));
  auto samples = delivered.copy();
  const std::size_t second = static_cast<std::size_t>(rate / 2);  // after the start's margin
  const double tone = testing::toneAmplitude(samples, rate, 1000, second / 2, second);
  EXPECT_NEAR(tone, 0.25, 0.02);
  EXPECT_LT(testing::toneAmplitude(samples, rate, 3000, second / 2, second), tone / 100) << "the other application";

  // A goes; a new stream of A joins, and the tap went on meanwhile.
  a.reset();
  auto again = testing::playTone(temp / "a.raw", "com.example.a");
  ASSERT_TRUE(awaitPlaying(again->pid()));
  const std::size_t before = delivered.copy().size();
  ASSERT_TRUE(delivered.waitFor(before + static_cast<std::size_t>(rate)));
  samples = delivered.copy();
  EXPECT_NEAR(testing::toneAmplitude(samples, rate, 1000, before + second / 2, second), 0.25, 0.02)
      << "the restarted stream joined";
  tap.reset();
  EXPECT_TRUE(delivered.timed);
  EXPECT_TRUE(pulse::Connection::shared().sourceOutputs().empty()) << "every stream of the tap is gone with it";
}

// A test whose tap reaches the server through a relay (`routeThroughRelay()`), which can
// hold back what the tap sends or what the server sends it, while the test's own children
// (the application, a listener) use the server itself.
class RelayedTapTest : public testing::ToneServerTest {
 protected:
  void SetUp() override {
    ToneServerTest::SetUp();
    if (!IsSkipped()) address_ = std::getenv("PULSE_SERVER");
  }

  // From here on, the process's connections (the tap's, and the shared one, which connects
  // again) go through the relay.
  void routeThroughRelay() {
    relay_.emplace(address_.substr(std::strlen("unix:")), temp_.path());
    relayedServer_.emplace("PULSE_SERVER", relay_->address());
    relayedConfig_.emplace("PULSE_CLIENTCONFIG", relay_->clientConfig().string());
  }

  // A child of the test's own on the server itself, never through the relay.
  std::unique_ptr<ChildProcess> launch(const std::string& tool, std::vector<std::string> arguments,
                                       std::function<void(std::string_view)> onOutput = {}) {
    arguments.insert(arguments.begin(), "--server=" + address_);
    return ChildProcessLauncher::system().launch(
        {.executable = tool, .arguments = std::move(arguments), .onOutput = std::move(onOutput), .onExit = {}});
  }

  // An application playing the tone with the id `applicationID`, on the server itself.
  std::unique_ptr<ChildProcess> playTone(const std::string& applicationID) {
    return testing::playTone(temp_ / "a.raw", applicationID, "speakers", address_);
  }

  // Waits until the server has played `seconds` more of its output, by its own clock.
  void letTheServerPlay(double seconds) {
    std::mutex mutex;
    std::condition_variable more;
    std::size_t bytes = 0;
    auto room = launch("/usr/bin/pacat", {"--record", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                          "--latency-msec=20", "--device=speakers.monitor"},
                       [&](std::string_view chunk) {
                         std::lock_guard lock(mutex);
                         bytes += chunk.size();
                         more.notify_all();
                       });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(more.wait_for(lock, 60s, [&] { return bytes >= static_cast<std::size_t>(seconds * 48000 * 2); }))
        << "the server's output stood still";
  }

  std::string address_;
  // Declared in this order so that the relay outlives what routes through it.
  std::optional<testing::SoundServerRelay> relay_;
  std::optional<testing::ScopedEnvironmentVariable> relayedServer_;
  std::optional<testing::ScopedEnvironmentVariable> relayedConfig_;
};

// A busy PipeWire holds an application's audio back for many seconds before it hands it
// to the tap all at once, and keeps at most 4 MiB of it meanwhile. Held back here by a
// relay that passes nothing the server sends the tap for 14 s, as a tap too busy to read
// its connections would (longer than 4 MiB of stereo floats lasts, shorter than 16-bit
// stereo), the application's audio still reaches the track whole, each 0.1 s of it in its
// place, on both servers. The application plays seeded noise, and the test records its
// stream a second time, outside the tap and the relay (SecondRecording), which the track
// must follow sample for sample at one offset throughout, but for the stream's own
// dropouts (expectAsPlayed()).
class TapHeldBackTest : public RelayedTapTest {
 protected:
  // An application playing noise, the test's second recording of its stream, and a tap
  // on it that has delivered a second.
  void startTap() {
    played_ = testing::writeNoise(temp_ / "noise.raw", kNoisePeak, 30, 0x5eed);
    app_ = testing::playTone(temp_ / "noise.raw", "com.example.a", "speakers", address_);
    const auto listed = awaitPlaying(app_->pid());
    ASSERT_TRUE(listed);
    const auto speakers = pulse::Connection::shared().sink("speakers");
    ASSERT_TRUE(speakers);
    second_.emplace(listed->objectID, speakers->sampleRate);
    routeThroughRelay();
    SystemAudioTapRequest request;
    request.processes = {listed->objectID};
    tap_ = SystemAudio::system().startTap(request, delivered_.callback());
    rate_ = pulse::Connection::shared().sink("speakers")->sampleRate;
    ASSERT_TRUE(delivered_.waitFor(static_cast<std::size_t>(rate_)));
  }

  // Holds back everything the server sends the tap's connections, so that the server holds
  // the application's audio back, until the room has heard `seconds` more.
  void stallTheTap(double seconds) {
    relay_->holdDeliveries(true);
    letTheServerPlay(seconds);
    relay_->holdDeliveries(false);
  }

  // The judged stretch of the track, held to the second recording (expectAsPlayed()).
  void expectAsPlayedThroughout(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t tenths,
                                const std::function<std::string(std::size_t)>& where) {
    expectAsPlayed(samples, first, tenths, rate_, delivered_, *second_, played_, GetParam(), where);
  }

  std::unique_ptr<ChildProcess> app_;
  std::vector<std::int16_t> played_;       // what the application plays
  std::optional<SecondRecording> second_;  // the application's stream, recorded by the test itself
  Delivered delivered_;
  std::unique_ptr<SystemAudioTap> tap_;
  double rate_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Servers, TapHeldBackTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

TEST_P(TapHeldBackTest, AnApplicationHeldBackForSecondsReachesTheTrackWhole) {
  ASSERT_NO_FATAL_FAILURE(startTap());
  const std::size_t from = delivered_.copy().size();
  ASSERT_NO_FATAL_FAILURE(stallTheTap(14));
  const auto tenth = static_cast<std::size_t>(rate_ / 10);
  ASSERT_TRUE(delivered_.waitFor(from + 160 * tenth)) << "the held audio came";
  const auto samples = delivered_.copy();
  ASSERT_NO_FATAL_FAILURE(expectAsPlayedThroughout(samples, from, 150, [&](std::size_t at) {
    return "at " + std::to_string((static_cast<double>(at) - static_cast<double>(from)) / rate_) +
           " s after the stall began";
  }));
  if (IsSkipped()) return;
  EXPECT_EQ(tap_->droppedFrames(), 0);
}

// The tap stops while the server still holds the application's audio back (the tap's own
// connection stood still for 6 s and has just let go): the stop waits for it, and the
// track ends with the application's last audio before the stop, every 0.1 s of it in
// place and nothing dropped. The stop returns within what the server keeps.
TEST_P(TapHeldBackTest, AStopWhileTheServerHoldsTheApplicationBackKeepsItsLastAudio) {
  ASSERT_NO_FATAL_FAILURE(startTap());
  const std::size_t from = delivered_.copy().size();
  ASSERT_NO_FATAL_FAILURE(stallTheTap(6));
  const auto stopping = std::chrono::steady_clock::now();
  tap_->stop();
  const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  const auto samples = delivered_.copy();
  const auto tenth = static_cast<std::size_t>(rate_ / 10);
  ASSERT_GE(samples.size(), from + 60 * tenth) << "the track holds the six seconds before the stop";
  // Every tenth of the last five seconds before the stop, all of it held back then,
  // counted back from the end of the track (the stall's first moments are left to the
  // held-back test: a new stream on a busy PipeWire may cost the player a dropout).
  ASSERT_NO_FATAL_FAILURE(expectAsPlayedThroughout(samples, samples.size() - 50 * tenth, 50, [&](std::size_t at) {
    return "at " + std::to_string((static_cast<double>(samples.size()) - static_cast<double>(at)) / rate_) +
           " s before the end";
  }));
  if (IsSkipped()) return;
  EXPECT_EQ(tap_->droppedFrames(), 0);
  EXPECT_LT(stopSeconds, static_cast<double>(pulse::TapSum::kServerKeepsBytes) / (rate_ * 2 * 2) + 1);
  std::printf("%s: the stop took %.3f s\n", GetParam().c_str(), stopSeconds);
}

// The same stop, with the owner's drain failing the first time the stop calls it: the stop
// still waits for what the server held, ends the track at the stop with the application's
// last audio, and then throws what the drain threw.
TEST_P(TapHeldBackTest, AStopWhoseDrainFailsStillEndsWithTheApplicationsLastAudio) {
  ASSERT_NO_FATAL_FAILURE(startTap());
  const std::size_t from = delivered_.copy().size();
  ASSERT_NO_FATAL_FAILURE(stallTheTap(6));
  int drains = 0;
  EXPECT_THROW(tap_->stop([&] {
    ++drains;
    throw std::runtime_error("the disk is full");
  }),
               std::runtime_error);
  EXPECT_EQ(drains, 1) << "a drain that failed is not asked again";
  const auto samples = delivered_.copy();
  const auto tenth = static_cast<std::size_t>(rate_ / 10);
  ASSERT_GE(samples.size(), from + 60 * tenth) << "the track holds the six seconds before the stop";
  ASSERT_NO_FATAL_FAILURE(expectAsPlayedThroughout(samples, samples.size() - 50 * tenth, 50, [&](std::size_t at) {
    return "at " + std::to_string((static_cast<double>(samples.size()) - static_cast<double>(at)) / rate_) +
           " s before the end";
  }));
  if (IsSkipped()) return;
  EXPECT_EQ(tap_->droppedFrames(), 0);
  tap_.reset();  // the tap goes whole after the failed stop
}

// The tap's hooks set for one test, cleared when it ends (after its tap).
struct ScopedTapHooks {
  pulse::TapHooks& hooks = pulse::tapHooks();
  ~ScopedTapHooks() { hooks = {}; }
};

// A tap that joins the application's streams as they start, while the server's answers to
// its looks at the streams come late or tell less than they will.
class TapUnansweredTest : public RelayedTapTest {
 protected:
  // `tap` on every stream of com.example.a, into `delivered`, paced by the output's monitor.
  // Both are the test's own, so that the tap goes before what its hooks and callback use.
  void startTap(Delivered& delivered, std::unique_ptr<SystemAudioTap>& tap) {
    SystemAudioTapRequest request;
    request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
    tap = SystemAudio::system().startTap(request, delivered.callback());
    rate_ = tap->format().sampleRate;
    ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(rate_ / 2))) << "the output's monitor paces the tap";
  }

  // The tone's level in the last second of the track, once it has `seconds` more.
  double toneAfter(Delivered& delivered, int seconds) const {
    const auto second = static_cast<std::size_t>(rate_);
    const std::size_t from = delivered.copy().size();
    if (!delivered.waitFor(from + static_cast<std::size_t>(seconds) * second)) return 0;
    const auto samples = delivered.copy();
    return testing::toneAmplitude(samples, rate_, 1000, samples.size() - second, second);
  }

  double rate_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Servers, TapUnansweredTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

// A busy server may tell the tap of a new stream and then not answer its look at the
// streams in time; it tells of that stream once. Here the tap reaches the server through a
// relay that holds back what the tap sends (the server's events and audio still pass)
// from before the application's stream starts until well after the tap's look has given
// up waiting: the stream is recorded once the server answers again, with no further
// change of the streams to prompt a look.
TEST_P(TapUnansweredTest, AStreamTheServerToldOfWithoutAnsweringIsRecordedOnceItAnswers) {
  routeThroughRelay();
  Delivered delivered;
  std::unique_ptr<SystemAudioTap> tap;
  ASSERT_NO_FATAL_FAILURE(startTap(delivered, tap));

  relay_->holdRequests(true);
  auto app = playTone("com.example.a");
  // The guard only keeps a broken test from hanging.
  for (const auto giveUp = std::chrono::steady_clock::now() + 20s;;) {
    const auto listed = testing::pactlOutput({"--server=" + address_, "list", "short", "sink-inputs"});
    ASSERT_TRUE(listed) << "pactl failed";
    if (!listed->empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the application's stream never started";
  }
  // Past the second a query waits, and a retry's too.
  ASSERT_NO_FATAL_FAILURE(letTheServerPlay(2.5));
  relay_->holdRequests(false);

  EXPECT_NEAR(toneAfter(delivered, 4), 0.25, 0.02) << "the application's stream is recorded";
  tap.reset();
}

// A server may tell of a stream's start before it lists the stream as playing, and tell
// nothing more of it while it plays on. Here the tap's looks list the application's stream
// as paused for its first second: it is looked at again until it is listed playing, and
// recorded from then on.
TEST_P(TapUnansweredTest, AStreamListedAsPausedWhenToldOfIsRecordedOnceListedPlaying) {
  ScopedTapHooks scoped;
  std::optional<std::chrono::steady_clock::time_point> firstListed;  // the worker's alone
  std::atomic<int> pausedLooks{0};
  scoped.hooks.listed = [&](std::vector<pulse::SinkInputInfo>& streams) {
    const auto now = std::chrono::steady_clock::now();
    for (pulse::SinkInputInfo& stream : streams) {
      if (!firstListed) firstListed = now;
      if (now - *firstListed >= 1s) continue;
      stream.corked = true;
      ++pausedLooks;
    }
  };
  Delivered delivered;
  std::unique_ptr<SystemAudioTap> tap;
  ASSERT_NO_FATAL_FAILURE(startTap(delivered, tap));

  auto app = playTone("com.example.a");
  EXPECT_NEAR(toneAfter(delivered, 5), 0.25, 0.02) << "the stream was not recorded once listed playing";
  EXPECT_GT(pausedLooks.load(), 0) << "no look listed the stream as paused";
  tap.reset();
}

// A tap's recordings on the server, and the clients they are on.
std::pair<int, std::set<std::uint32_t>> tapRecordings() {
  int recordings = 0;
  std::set<std::uint32_t> clients;
  for (const pulse::SourceOutputInfo& output : pulse::Connection::shared().sourceOutputs()) {
    if (output.name != "vorn-capture-tap") continue;
    ++recordings;
    if (output.client) clients.insert(*output.client);
  }
  return {recordings, clients};
}

// The tap's recordings once it has opened `expected` of them. A tap opens its first stream
// alone and the rest one after another, and a loaded PipeWire readies each in turn, so the
// count is read when it is complete; the guard only keeps a broken tap from hanging the test.
std::pair<int, std::set<std::uint32_t>> awaitTapRecordings(int expected) {
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto found = tapRecordings();
    if (found.first >= expected || std::chrono::steady_clock::now() > giveUp) return found;
    std::this_thread::sleep_for(50ms);
  }
}

// The level of a tone in the median tenth of a second from `fromSecond` to `toSecond`: a
// tenth the server starved a stream in says nothing of whether it is recorded.
double medianToneLevel(const std::vector<std::int16_t>& samples, double rate, double frequency, int fromSecond,
                       int toSecond) {
  const auto tenth = static_cast<std::size_t>(rate / 10);
  std::vector<double> levels;
  for (std::size_t at = 10 * static_cast<std::size_t>(fromSecond) * tenth;
       at + tenth <= 10 * static_cast<std::size_t>(toSecond) * tenth; at += tenth) {
    levels.push_back(testing::toneAmplitude(samples, rate, frequency, at, tenth));
  }
  if (levels.empty()) return 0;
  const auto median = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), median, levels.end());
  return *median;
}

// The server's index of the process's shared connection, the microphone's.
std::uint32_t sharedClient() {
  const pulse::Connection::Session session = pulse::Connection::shared().lock();
  return session.context() ? pa_context_get_index(session.context()) : PA_INVALID_INDEX;
}

// An application with many streams (a browser's tabs): on PipeWire the tap records each on
// a connection of its own up to sixteen, then they share. PipeWire hands a client's
// recordings over through one queue and skips a recording's turn while it holds anything,
// so recordings on one connection starve one another; and a server takes 64 clients in all,
// so the tap does not take them all. PulseAudio takes turns among a client's recordings:
// there the tap records on one connection (of its own, not the microphone's). Every stream
// is recorded.
class TapOfManyStreamsTest : public testing::ToneServerTest {};

INSTANTIATE_TEST_SUITE_P(Servers, TapOfManyStreamsTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

TEST_P(TapOfManyStreamsTest, OnPipeWireRecordsOnAConnectionOfItsOwnPerStreamUpToSixteen) {
  std::vector<std::unique_ptr<ChildProcess>> tabs;
  SystemAudioTapRequest request;
  request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
  for (int i = 0; i < 20; ++i) {
    tabs.push_back(testing::playTone(temp_ / "a.raw", "com.example.a"));
    const auto listed = awaitPlaying(tabs.back()->pid());
    ASSERT_TRUE(listed);
    request.processes.push_back(listed->objectID);
  }
  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(tap->format().sampleRate)));

  const auto [recordings, clients] = awaitTapRecordings(21);
  EXPECT_EQ(recordings, 21) << "each stream's monitor and the output's";
  EXPECT_EQ(clients.size(), GetParam() == "PipeWire" ? 16u : 1u) << "connections the tap records on";
  EXPECT_FALSE(clients.count(sharedClient())) << "the shared connection, the microphone's, records none of them";
}

// A server that takes no more clients (a desktop that has used up its 64): the tap records
// on the connections it got, sharing them, and every stream is still recorded and heard.
// PipeWire's PulseAudio service reads its client limit from its configuration.
TEST(TapOnAFullServerTest, RecordsEveryStreamOnTheConnectionsItGot) {
  if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
  // Four players and the process's shared connection leave the tap three clients for its
  // five recordings (four streams and the output's monitor).
  testing::PipeWireDaemon server(
      {}, "pulse.properties = {\n  server.address = [ { address = \"unix:native\" max-clients = 8 } ]\n}\n");
  if (!server.running()) GTEST_SKIP() << server.failure();
  testing::TempFolder temp;
  const std::vector<double> frequencies{500, 1000, 1500, 2000};
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
  for (const double frequency : frequencies) {
    const auto file = temp / (std::to_string(static_cast<int>(frequency)) + ".raw");
    testing::writeTone(file, frequency, 0.1, 30);
    players.push_back(testing::playTone(file, "com.example.a"));
    const auto listed = awaitPlaying(players.back()->pid());
    ASSERT_TRUE(listed);
    request.processes.push_back(listed->objectID);
  }

  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  const double rate = tap->format().sampleRate;
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(4 * rate)));

  const auto [recordings, clients] = awaitTapRecordings(5);
  EXPECT_EQ(recordings, 5) << "each stream's monitor and the output's";
  EXPECT_EQ(clients.size(), 3u) << "the connections the server still took";
  EXPECT_FALSE(clients.count(sharedClient())) << "the shared connection, the microphone's, records none of them";

  // Each stream's tone, from the second to the fourth.
  const auto samples = delivered.copy();
  for (const double frequency : frequencies) {
    EXPECT_NEAR(medianToneLevel(samples, rate, frequency, 1, 4), 0.1, 0.02) << frequency << " Hz";
  }
}

// A server with no client left for the tap (a desktop that has used up its 64: PulseAudio's
// protocol allows no more, PipeWire's service takes as many by default): the tap records on
// the process's shared connection, which the microphone already uses, and the application
// is heard.
class TapOnAServerWithNoClientLeftTest : public RelayedTapTest {
 public:
  // Every client the server has left, taken by others.
  static std::vector<std::unique_ptr<pulse::Connection>> takeEveryClient() {
    auto others = testing::takeEveryClient();
    EXPECT_LT(others.size(), 256u) << "the server never ran out of clients";
    return others;
  }

 protected:
  // The application's `count` streams, the call (`callFile`, the tone unless told) on the
  // `callOn`th (0: the oldest) and the others silent, each listed by the server before the
  // next starts; the request joins them. The call's stream.
  SystemAudioProcess playTheApplication(int count, int callOn, std::vector<std::unique_ptr<ChildProcess>>& players,
                                        SystemAudioTapRequest& request, const std::string& callFile = "a.raw") {
    testing::writeTone(temp_ / "silence.raw", 1000, 0, 30);
    request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
    SystemAudioProcess call;
    for (int i = 0; i < count; ++i) {
      players.push_back(testing::playTone(temp_ / (i == callOn ? callFile : "silence.raw"), "com.example.a"));
      const auto listed = awaitPlaying(players.back()->pid());
      if (!listed) return call;
      request.processes.push_back(listed->objectID);
      if (i == callOn) call = *listed;
    }
    return call;
  }

  // The move off the shared connection (below); `heldBack`, with the old monitors held
  // back when it is made, on a busy machine.
  void checkTheMove(bool heldBack);
  // A start through the relay on a full server (below).
  std::vector<std::unique_ptr<pulse::Connection>> fillTheServerBehindTheRelay(
      int count, std::vector<std::unique_ptr<ChildProcess>>& players, SystemAudioTapRequest& request);
};

INSTANTIATE_TEST_SUITE_P(Servers, TapOnAServerWithNoClientLeftTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

TEST_P(TapOnAServerWithNoClientLeftTest, RecordsOnTheSharedConnection) {
  auto player = testing::playTone(temp_ / "a.raw", "com.example.a");
  const auto listed = awaitPlaying(player->pid());
  ASSERT_TRUE(listed);
  const auto others = takeEveryClient();
  ASSERT_FALSE(others.empty());

  SystemAudioTapRequest request;
  request.processes = {listed->objectID};
  request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  const double rate = tap->format().sampleRate;
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(3 * rate)));

  const auto [recordings, clients] = awaitTapRecordings(2);
  EXPECT_EQ(recordings, 2) << "the stream's monitor and the output's";
  EXPECT_EQ(clients, std::set<std::uint32_t>{sharedClient()});
  EXPECT_NEAR(medianToneLevel(delivered.copy(), rate, 1000, 1, 3), 0.25, 0.03);
}

// A dropout of the player's, which the room hears too, reads a block longer or shorter in
// the track than in the room, where the 5-ms blocks fall differently against it.
constexpr double kBlockSlack = 0.010;

// The 5-ms blocks from `first` on in which the 1 kHz tone (peak 0.25) is below half its level.
int quietBlocks(const std::vector<std::int16_t>& samples, double rate, std::size_t first) {
  const auto block = static_cast<std::size_t>(rate / 200);
  int quiet = 0;
  for (std::size_t at = first; at + block <= samples.size(); at += block) {
    quiet += testing::toneAmplitude(samples, rate, 1000, at, block) < 0.125 ? 1 : 0;
  }
  return quiet;
}

// The 5-ms blocks of samples[first, end) in which the noise (kNoiseLevel) is below half its level.
int quietNoiseBlocks(const std::vector<std::int16_t>& samples, double rate, std::size_t first, std::size_t end) {
  const auto block = static_cast<std::size_t>(rate / 200);
  int quiet = 0;
  for (std::size_t at = first; at + block <= std::min(end, samples.size()); at += block) {
    quiet += testing::rms(samples, at, block) < kNoiseLevel / 2 ? 1 : 0;
  }
  return quiet;
}

// What one recording of the server hears, on a connection of its own made while the server
// still takes one: the output's monitor (the room), or a monitor of one playback stream
// alone (a recording of the stream that is not the tap's).
class Room {
 public:
  explicit Room(std::optional<std::uint32_t> stream = std::nullopt) {
    const pulse::Stream::Options ear = stream ? streamsEar(*stream) : roomsEar();
    stream_ = pulse::Stream::record(connection_, ear, [this, channels = ear.channels](const float* data, std::size_t frames, const auto&) {
      std::lock_guard lock(mutex_);
      for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (int c = 0; c < channels; ++c) sum += data[f * channels + c];
        heard_.push_back(static_cast<std::int16_t>(std::lround(sum / channels * 32767)));
      }
    });
  }

  // In stereo, as the tap records it: a server may fold a mono stream's two channels into
  // one recorded in mono by adding them.
  static pulse::Stream::Options streamsEar(std::uint32_t stream) {
    pulse::Stream::Options ear;
    ear.monitorSinkInput = stream;
    ear.channels = 2;
    ear.fragmentFrames = 1024;
    return ear;
  }
  static pulse::Stream::Options roomsEar() {
    pulse::Stream::Options ear;
    ear.device = "speakers.monitor";
    ear.fragmentFrames = 1024;
    return ear;
  }

  // The frames heard so far.
  std::size_t heard() {
    std::lock_guard lock(mutex_);
    return heard_.size();
  }

  void stop() { stream_.reset(); }

  std::vector<std::int16_t> copy() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

  // The seconds of the tone the room missed from frame `first` on, in 5-ms blocks.
  double missedFrom(std::size_t first, double rate) {
    std::lock_guard lock(mutex_);
    return quietBlocks(heard_, rate, first) * 0.005;
  }

 private:
  pulse::Connection connection_{"room"};
  std::mutex mutex_;
  std::vector<std::int16_t> heard_;
  std::unique_ptr<pulse::Stream> stream_;
};

// The clients go free again while the tap records on the shared connection: the tap
// moves its recordings to connections of its own (each its own on PipeWire, one for all
// on PulseAudio). The call (seeded noise), on the oldest of four streams, goes on through
// the move sample for sample, judged against a recording of the stream of the test's own
// (expectAsPlayed()): from a second before the clients came free to the end, each tenth of
// a second is what that recording heard, at one offset throughout, so that a stretch the
// seam skipped or repeated fails it whatever its length, as does the old monitor and the
// new one mixed at once; and no more 5-ms blocks of the call are missing than in that
// recording.
void TapOnAServerWithNoClientLeftTest::checkTheMove(bool heldBack) {
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  const auto played = testing::writeNoise(temp_ / "call.raw", kNoisePeak, 30, 0x5eed);
  const SystemAudioProcess call = playTheApplication(4, 0, players, request, "call.raw");
  ASSERT_EQ(request.processes.size(), 4u);
  SecondRecording listener(call.objectID, 48000);
  std::optional<testing::BusyLoops> busy;
  if (heldBack) {
    busy.emplace(testing::BusyLoops::threeQuartersOfTheCores());
    routeThroughRelay();
    // The shared connection goes through the relay too, made while the server takes it.
    ASSERT_TRUE(pulse::Connection::shared().isConnected());
  }
  auto others = takeEveryClient();
  ASSERT_FALSE(others.empty());

  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  const double rate = tap->format().sampleRate;
  ASSERT_EQ(rate, 48000);
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(2 * rate)));
  {
    const auto [recordings, clients] = tapRecordings();
    EXPECT_EQ(recordings, 5) << "each stream's monitor and the output's";
    EXPECT_EQ(clients, std::set<std::uint32_t>{sharedClient()});
  }
  EXPECT_EQ(tap->streamsLeftOut(), 0);

  const std::size_t freedAt = delivered.copy().size(), listenerFreedAt = listener.samples().size();
  // Held back: the tap's connections made so far (the shared one) hand it nothing while the
  // new monitors open and deliver, as a starved connection would.
  if (heldBack) relay_->holdDeliveriesToThoseConnected(true);
  others.clear();
  const std::size_t own = GetParam() == "PipeWire" ? 5 : 1;
  if (heldBack) {
    // Long enough for the new monitors to open and deliver, by the server's clock (the
    // listener's recording; the server has no client to spare for another).
    const std::size_t until = listener.samples().size() + static_cast<std::size_t>(2 * rate);
    for (const auto giveUp = std::chrono::steady_clock::now() + 30s; listener.samples().size() < until;) {
      ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the stream stood still";
      std::this_thread::sleep_for(50ms);
    }
    relay_->holdDeliveriesToThoseConnected(false);
  }
  // The guard only keeps a broken tap from hanging the test.
  for (const auto giveUp = std::chrono::steady_clock::now() + 30s;;) {
    const auto [recordings, clients] = tapRecordings();
    if (recordings == 5 && clients.size() == own && !clients.count(sharedClient())) break;
    ASSERT_TRUE(std::chrono::steady_clock::now() < giveUp)
        << "the tap still records " << recordings << " streams on " << clients.size() << " clients"
        << (clients.count(sharedClient()) ? ", the shared one among them" : "");
    std::this_thread::sleep_for(50ms);
  }
  // Two seconds of the track after the move, more than three after the clients came free.
  ASSERT_TRUE(delivered.waitFor(std::max(delivered.copy().size() + static_cast<std::size_t>(2 * rate),
                                         freedAt + static_cast<std::size_t>(3.5 * rate))));
  tap->stop();
  const std::size_t listenerStoppedAt = listener.samples().size();

  // From a second before the clients came free to the end of the track.
  const auto track = delivered.copy();
  const std::size_t second = static_cast<std::size_t>(rate), tenth = second / 10;
  ASSERT_GT(track.size(), freedAt + 3 * second);
  const std::size_t from = freedAt - std::min(freedAt, second);
  ASSERT_NO_FATAL_FAILURE(expectAsPlayed(track, from, (track.size() - from) / tenth, rate, delivered, listener, played,
                                         GetParam(), [&](std::size_t at) {
                                           return "at " + std::to_string((static_cast<double>(at) - static_cast<double>(freedAt)) / rate) +
                                                  " s after the clients came free";
                                         }));
  if (IsSkipped()) return;
  const int inTrack = quietNoiseBlocks(track, rate, from, track.size());
  const int inStream =
      quietNoiseBlocks(listener.samples(), rate, listenerFreedAt - std::min(listenerFreedAt, second), listenerStoppedAt);
  std::printf("%s%s: in the track %d blocks of 5 ms below half the call's level, in the stream's own recording %d; "
              "%.3f s counted as dropped\n",
              GetParam().c_str(), heldBack ? ", the old monitors held back, busy" : "", inTrack, inStream,
              static_cast<double>(tap->droppedFrames()) / rate);
  EXPECT_LE(inTrack * 0.005, inStream * 0.005 + kBlockSlack) << "the call missing at the seam";
  EXPECT_EQ(tap->streamsLeftOut(), 0);
}

TEST_P(TapOnAServerWithNoClientLeftTest, MovesToConnectionsOfItsOwnOnceTheServerTakesThem) {
  checkTheMove(false);
}

TEST_P(TapOnAServerWithNoClientLeftTest, MovesWhileTheOldMonitorsAreHeldBackOnABusyMachine) {
  SKIP_WHERE_A_SANITIZER_SLOWS_TIME("the tap must keep up with the server while busy loops hold the cores");
  checkTheMove(true);
}

// Waits until every recording of the tap is on a connection of its own (`count` of them),
// none on the shared one; false after the guard, which only keeps a broken tap from hanging
// the test.
bool awaitMovedOffTheShared(int count) {
  for (const auto giveUp = std::chrono::steady_clock::now() + 30s;;) {
    const auto [recordings, clients] = tapRecordings();
    if (recordings == count && !clients.empty() && !clients.count(sharedClient())) return true;
    if (std::chrono::steady_clock::now() > giveUp) {
      std::printf("the tap records %d streams on %zu clients%s\n", recordings, clients.size(),
                  clients.count(sharedClient()) ? ", the shared one among them" : "");
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// After a move off the shared connection, the old monitor of a stream that plays on is let
// go once it owes nothing, while it may be in its callback, about to deliver into its
// queue: the queue is freed only once the monitor has ended. Held here: each monitor the
// worker lets go is stopped in its callback, on its way into the sum, as the worker ends it,
// for up to a second, long enough for its queue to be mixed out; no queue may be freed
// meanwhile.
TEST_P(TapOnAServerWithNoClientLeftTest, AQueueIsFreedOnlyOnceItsMonitorHasEnded) {
  struct Order {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<const void*> toHold;   // the queues of the monitors being let go
    std::set<const void*> holding;  // those whose callback is held now
    int held = 0;
    int freedWhileHeld = 0;
  } order;
  ScopedTapHooks scoped;
  scoped.hooks.delivering = [&](const void* queue) {
    std::unique_lock lock(order.mutex);
    if (!order.toHold.erase(queue)) return;
    order.holding.insert(queue);
    ++order.held;
    order.changed.notify_all();
    order.changed.wait_for(lock, 1s);
    order.holding.erase(queue);
  };
  scoped.hooks.endingStreams = [&](const std::vector<const void*>& queues) {
    std::unique_lock lock(order.mutex);
    order.toHold.insert(queues.begin(), queues.end());
    // A monitor that plays on delivers every few tens of milliseconds. Once one is held,
    // the sum, paced by the other connections, mixes what its queue still holds.
    if (order.changed.wait_for(lock, 2s, [&] { return !order.holding.empty(); })) {
      lock.unlock();
      std::this_thread::sleep_for(300ms);
    }
  };
  scoped.hooks.freeing = [&](const void* queue) {
    std::lock_guard lock(order.mutex);
    if (order.holding.count(queue)) ++order.freedWhileHeld;
  };

  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  playTheApplication(1, 0, players, request);
  ASSERT_EQ(request.processes.size(), 1u);
  auto others = takeEveryClient();
  ASSERT_FALSE(others.empty());
  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(tap->format().sampleRate)));
  others.clear();
  ASSERT_TRUE(awaitMovedOffTheShared(2)) << "the tap never left the shared connection";
  tap->stop();
  tap.reset();
  std::lock_guard lock(order.mutex);
  EXPECT_GT(order.held, 0) << "no monitor was let go while it delivered";
  EXPECT_EQ(order.freedWhileHeld, 0) << "a queue freed while its monitor's callback was delivering into it";
}

// A move off the shared connection that finds no room for the new monitor's queue (all
// queues near their cap) lets the new monitor go at once and is made again: the stream
// does not stay on the shared connection until something else happens.
TEST_P(TapOnAServerWithNoClientLeftTest, AMoveThatFindsNoRoomIsMadeAgain) {
  ScopedTapHooks scoped;
  std::atomic<int> refusals{1};
  scoped.hooks.noRoomToHandOver = [&] { return refusals.fetch_sub(1) > 0; };
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  const auto played = testing::writeNoise(temp_ / "call.raw", kNoisePeak, 30, 0x5eed);
  const SystemAudioProcess call = playTheApplication(1, 0, players, request, "call.raw");
  ASSERT_EQ(request.processes.size(), 1u);
  SecondRecording listener(call.objectID, 48000);
  auto others = takeEveryClient();
  ASSERT_FALSE(others.empty());
  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  const double rate = tap->format().sampleRate;
  ASSERT_EQ(rate, 48000);
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(rate)));
  const std::size_t freedAt = delivered.copy().size();
  others.clear();
  EXPECT_TRUE(awaitMovedOffTheShared(2)) << "the stream stayed on the shared connection";
  EXPECT_LE(refusals.load(), 0) << "no move found no room";
  ASSERT_NO_FATAL_FAILURE(hear("speakers.monitor", 1));
  tap->stop();
  const auto track = delivered.copy();
  const auto tenth = static_cast<std::size_t>(rate / 10);
  ASSERT_NO_FATAL_FAILURE(expectAsPlayed(track, freedAt, (track.size() - freedAt) / tenth, rate, delivered, listener, played,
                                         GetParam(), [&](std::size_t at) {
                                           return "at " + std::to_string((static_cast<double>(at) - static_cast<double>(freedAt)) / rate) +
                                                  " s after the clients came free";
                                         }));
  if (IsSkipped()) return;
  EXPECT_EQ(quietNoiseBlocks(track, rate, freedAt, track.size()), 0) << "the call went on through both moves";
}

// A corked stream hands its monitor nothing, so a new monitor of it could never take
// over: its move off the shared connection waits until it plays, and the server's news of
// other streams in the meantime opens no monitor for it. Once it plays, it moves.
TEST_P(TapOnAServerWithNoClientLeftTest, ACorkedStreamMovesOnceItPlays) {
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  const SystemAudioProcess call = playTheApplication(1, 0, players, request);
  ASSERT_EQ(request.processes.size(), 1u);
  // A second stream of the application, on a connection of the test's own, to be paused
  // while the tap records it; and one to tell the server what to do and hear what it does.
  pulse::Connection player("paused");
  pulse::Stream::Options options;
  options.properties["application.id"] = "com.example.a";
  auto paused = pulse::Stream::playback(player, options, [](float* samples, std::size_t frames) {
    std::fill_n(samples, frames, 0.0f);
    return frames;
  });
  ASSERT_TRUE(awaitPlaying(::getpid()));
  request.processes.push_back(paused->index());
  pulse::Connection commander("commander");
  std::atomic<int> opened{0};
  const auto subscription = commander.subscribe(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT, [&](auto event, std::uint32_t) {
    if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW) ++opened;
  });
  auto others = takeEveryClient();
  ASSERT_FALSE(others.empty());
  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  const auto second = static_cast<std::size_t>(tap->format().sampleRate);
  ASSERT_TRUE(delivered.waitFor(second));
  ASSERT_EQ(tapRecordings().first, 3) << "each stream's monitor and the output's";
  ASSERT_TRUE(paused->cork(true));
  others.clear();
  // The call's monitor and the output's move, and the paused stream's stays, for half a
  // second in a row.
  int steady = 0;
  for (const auto giveUp = std::chrono::steady_clock::now() + 30s; steady < 10;) {
    const auto outputs = pulse::Connection::shared().sourceOutputs();
    const auto tapOnes = [&](bool onShared) {
      return std::count_if(outputs.begin(), outputs.end(), [&](const auto& output) {
        return output.name == "vorn-capture-tap" && (!onShared || output.client == sharedClient());
      });
    };
    steady = tapOnes(false) == 3 && tapOnes(true) == 1 ? steady + 1 : 0;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the recordings never settled";
    std::this_thread::sleep_for(50ms);
  }
  // News of the other stream, ten times over; then a new stream of the application, whose
  // monitor the tap opens once it has looked at all that came before.
  const int before = opened.load();
  for (int i = 0; i < 10; ++i) {
    pulse::Connection::Session session = commander.lock();
    ASSERT_TRUE(session.await(pa_context_set_sink_input_mute(session.context(), call.objectID, i % 2 == 0, nullptr, nullptr)));
  }
  players.push_back(testing::playTone(temp_ / "silence.raw", "com.example.a"));
  for (const auto giveUp = std::chrono::steady_clock::now() + 30s; tapRecordings().first < 4;) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the new stream was never recorded";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(opened.load() - before, 1) << "monitors opened for a corked stream besides the new stream's";
  ASSERT_TRUE(paused->cork(false));
  EXPECT_TRUE(awaitMovedOffTheShared(4)) << "the stream that plays again stayed on the shared connection";
  tap->stop();
}

// The application's `count` streams (playTheApplication(), the call on the oldest), the
// process's connections through the relay from here (the shared one made again there while
// the server takes it), and every client the server has left, taken by others; none when
// the streams did not all play.
std::vector<std::unique_ptr<pulse::Connection>> TapOnAServerWithNoClientLeftTest::fillTheServerBehindTheRelay(
    int count, std::vector<std::unique_ptr<ChildProcess>>& players, SystemAudioTapRequest& request) {
  playTheApplication(count, 0, players, request);
  if (request.processes.size() != static_cast<std::size_t>(count)) return {};
  routeThroughRelay();
  EXPECT_TRUE(pulse::Connection::shared().isConnected());
  return takeEveryClient();
}

// On a server with no client left, the start asks for its streams' monitors together on the
// shared connection. A server that stops answering once it has made them ready (the relay
// holds what the tap sends from then until the start's joins are done) holds the start
// until one deadline, not a second for each stream's first timing and another for its
// start: one wait runs to its limit, however many streams there are. The worker joins the
// streams the start could not, and the call is heard.
TEST_P(TapOnAServerWithNoClientLeftTest, AServerThatStopsAnsweringMidStartHoldsItUntilOneDeadline) {
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  const auto others = fillTheServerBehindTheRelay(4, players, request);
  ASSERT_FALSE(others.empty()) << "the application's streams did not all play, or the server had no client to take";
  std::atomic<bool> held{false};
  std::atomic<int> ranOut{-1};  // the start's joins'; -1 until they are done
  ScopedTapHooks scoped;
  scoped.hooks.readyTogether = [&] {
    if (!held.exchange(true)) relay_->holdRequests(true);
  };
  scoped.hooks.joinedTogether = [&](int waits) {
    int none = -1;
    if (ranOut.compare_exchange_strong(none, waits)) relay_->holdRequests(false);
  };
  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  ASSERT_TRUE(held.load()) << "the start did not ask for the monitors together";
  EXPECT_EQ(ranOut.load(), 1) << "waits of the start that ran to their limit while the server did not answer";
  const double rate = tap->format().sampleRate;
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(4 * rate)));
  EXPECT_NEAR(medianToneLevel(delivered.copy(), rate, 1000, 2, 4), 0.25, 0.03) << "the call, once the worker joined it";
  EXPECT_EQ(tap->streamsLeftOut(), 0);
  tap->stop();
}

// The start's monitors, asked for together on the shared connection, that the server does
// not make ready in time (the relay holds what the tap sends from the start's first join
// until the wait for them has ended). Each stream keeps the queue reserved for it at the
// start, and the worker's join takes that queue: the sum waits for the stream from the
// start, as for every chosen stream the worker joins, rather than taking it up where the
// worker's join finds it, what it played until then lost and not counted.
TEST_P(TapOnAServerWithNoClientLeftTest, AStreamNotReadyInTimeAtTheStartKeepsItsPlace) {
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  const auto others = fillTheServerBehindTheRelay(3, players, request);
  ASSERT_FALSE(others.empty()) << "the application's streams did not all play, or the server had no client to take";
  struct Joins {
    std::mutex mutex;
    std::condition_variable changed;
    bool waited = false;  // the start's wait for its monitors has ended
    std::map<std::uint32_t, std::vector<const void*>> queues;  // each stream's joins', in turn
  } joins;
  ScopedTapHooks scoped;
  scoped.hooks.joining = [&](std::uint32_t stream, const void* queue) {
    std::lock_guard lock(joins.mutex);
    joins.queues[stream].push_back(queue);
    if (!joins.waited) relay_->holdRequests(true);
    joins.changed.notify_all();
  };
  scoped.hooks.readyTogether = [&] {
    std::lock_guard lock(joins.mutex);
    if (!joins.waited) relay_->holdRequests(false);
    joins.waited = true;
  };
  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  {
    std::unique_lock lock(joins.mutex);
    // The guard only keeps a broken tap from hanging the test.
    const bool rejoined = joins.changed.wait_for(lock, 30s, [&] {
      return std::all_of(request.processes.begin(), request.processes.end(),
                         [&](std::uint32_t stream) { return joins.queues[stream].size() >= 2; });
    });
    ASSERT_TRUE(joins.waited) << "the start did not ask for the monitors together";
    ASSERT_TRUE(rejoined) << "the worker did not join every stream the start left to it";
    for (const std::uint32_t stream : request.processes) {
      EXPECT_EQ(joins.queues[stream][1], joins.queues[stream][0])
          << "stream " << stream << ": the worker's join took a new queue, not the one reserved at the start";
    }
  }
  EXPECT_EQ(tap->streamsLeftOut(), 0);
  tap->stop();
}

// A move off the shared connection whose new monitor finds no room for its queue (all
// queues near their cap) is made again after a back-off, as a move that failed is (0.1 s,
// doubling to 1.6 s), not at once: a loaded server is not asked for a new monitor at every
// pass while the queues stay at their cap. Here every new monitor finds no room while the
// server plays three seconds (by a recording of its output that runs from before):
// after the first, the back-off lets at most four more go in that time (0.1 + 0.2 + 0.4 +
// 0.8 s; the next comes 1.6 s later), two more allowed for a server whose count runs
// behind the tap's clock. Then there is room, and the move is made.
TEST_P(TapOnAServerWithNoClientLeftTest, AMoveThatFindsNoRoomBacksOff) {
  std::atomic<bool> refusing{true};
  std::atomic<int> refused{0};
  ScopedTapHooks scoped;
  scoped.hooks.noRoomToHandOver = [&] {
    if (!refusing.load()) return false;
    ++refused;
    return true;
  };
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  playTheApplication(1, 0, players, request);
  ASSERT_EQ(request.processes.size(), 1u);
  Room room;
  auto others = takeEveryClient();
  ASSERT_FALSE(others.empty());
  Delivered delivered;
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(tap->format().sampleRate)));
  others.clear();
  // The guards only keep a broken tap, or a server that stood still, from hanging the test.
  for (const auto giveUp = std::chrono::steady_clock::now() + 30s; refused.load() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "no move was made";
    std::this_thread::sleep_for(10ms);
  }
  const int first = refused.load();
  const std::size_t until = room.heard() + 3 * 48000;
  for (const auto giveUp = std::chrono::steady_clock::now() + 30s; room.heard() < until;) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the server's output stood still";
    std::this_thread::sleep_for(10ms);
  }
  const int again = refused.load() - first;
  refusing = false;
  std::printf("%s: %d new monitors found no room while the server played 3 s\n", GetParam().c_str(), again);
  EXPECT_LE(again, 6) << "new monitors let go for want of room while the server played 3 s";
  EXPECT_TRUE(awaitMovedOffTheShared(2)) << "the stream stayed on the shared connection once there was room";
  tap->stop();
}

// The server's news of streams comes steadily (a browser's tabs opening and closing): here
// every look of the tap's at the streams ends with news of another change (a second,
// silent stream muted or unmuted), so the worker always has a look to make when it is done
// with one. Its recordings still move off the shared connection once the server takes
// clients again.
TEST_P(TapOnAServerWithNoClientLeftTest, MovesAreMadeThroughASteadyRunOfChanges) {
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  playTheApplication(2, 0, players, request);
  ASSERT_EQ(request.processes.size(), 2u);
  const std::uint32_t silent = request.processes[1];
  pulse::Connection commander("commander");  // to change the silent stream: a client taken before the others
  ASSERT_TRUE(commander.isConnected());
  auto others = takeEveryClient();
  ASSERT_FALSE(others.empty());
  struct News {
    std::mutex mutex;
    std::condition_variable came;
    int told = 0;  // sink-input events the shared connection delivered
  } news;
  std::atomic<bool> changing{false};
  std::atomic<int> looks{0};
  ScopedTapHooks scoped;
  // On the worker, in its look: a change, and its news delivered to the shared connection's
  // subscribers, the tap's (subscribed before the test's) first.
  scoped.hooks.listed = [&](std::vector<pulse::SinkInputInfo>&) {
    if (!changing.load()) return;
    const int look = ++looks;
    std::unique_lock lock(news.mutex);
    const int before = news.told;
    lock.unlock();
    {
      pulse::Connection::Session session = commander.lock();
      if (!session.context() ||
          !session.await(pa_context_set_sink_input_mute(session.context(), silent, look % 2 == 0, nullptr, nullptr))) {
        return;
      }
    }
    lock.lock();
    news.came.wait_for(lock, 5s, [&] { return news.told > before; });
  };
  Delivered delivered;
  std::unique_ptr<pulse::Connection::Subscription> told;  // before the tap: it goes after
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(tap->format().sampleRate)));
  told = pulse::Connection::shared().subscribe(PA_SUBSCRIPTION_MASK_SINK_INPUT, [&](auto, std::uint32_t) {
    std::lock_guard lock(news.mutex);
    ++news.told;
    news.came.notify_all();
  });
  changing = true;
  // A change starts the run of looks.
  {
    pulse::Connection::Session session = commander.lock();
    ASSERT_TRUE(session.await(pa_context_set_sink_input_mute(session.context(), silent, 1, nullptr, nullptr)));
  }
  for (const auto giveUp = std::chrono::steady_clock::now() + 30s; looks.load() < 3;) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the tap made no look";
    std::this_thread::sleep_for(10ms);
  }
  const int looked = looks.load();
  others.clear();
  EXPECT_TRUE(awaitMovedOffTheShared(3)) << "the recordings stayed on the shared connection behind the looks";
  EXPECT_GT(looks.load(), looked) << "the looks had stopped: nothing stood in the moves' way";
  changing = false;
  tap->stop();
}

// A server with no client left for the tap, and an application with twenty streams, the call
// on one of them and silence on the others, as a browser's tabs play: the call is in the
// track whichever stream carries it (the oldest, one in the middle, the newest), idle and
// with three quarters of the cores busy. Each 0.1 s of the track is judged by the tone's
// level; a tenth the room missed too is the player's own dropout.
struct FullServerCase {
  std::string server;
  int callOn;  // which of the twenty streams, in the order they started
  bool busy;
  friend void PrintTo(const FullServerCase& c, std::ostream* out) { *out << c.server << c.callOn << c.busy; }
};

class TheCallOnAFullServerTest : public ::testing::TestWithParam<FullServerCase> {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    server_.emplace(GetParam().server, std::vector<std::string>{});
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    // The tabs play on for the whole test, as a call's do: twenty players take PipeWire
    // several seconds to start, and a tab that ran out of audio would end its stream
    // while the track is judged.
    testing::writeTone(temp_ / "a.raw", 1000, 0.25, 120);
    testing::writeTone(temp_ / "silence.raw", 1000, 0, 120);
  }

  testing::TempFolder temp_;
  std::optional<testing::SoundServer> server_;
};

constexpr int kTabs = 20;

INSTANTIATE_TEST_SUITE_P(Servers, TheCallOnAFullServerTest,
                         ::testing::ValuesIn([] {
                           std::vector<FullServerCase> cases;
                           for (const char* server : {"PulseAudio", "PipeWire"}) {
                             for (const int callOn : {0, kTabs / 2, kTabs - 1}) {
                               for (const bool busy : {false, true}) cases.push_back({server, callOn, busy});
                             }
                           }
                           return cases;
                         }()),
                         [](const auto& info) {
                           const auto& c = info.param;
                           const std::string where = c.callOn == 0 ? "Oldest" : c.callOn == kTabs - 1 ? "Newest" : "Middle";
                           return c.server + where + (c.busy ? "Busy" : "Idle");
                         });

// The 0.1-s windows from `first` on in which the 1 kHz tone (peak 0.25) is below half its level.
std::vector<std::size_t> quietTenths(const std::vector<std::int16_t>& samples, double rate, std::size_t first,
                                     std::size_t count) {
  const auto tenth = static_cast<std::size_t>(rate / 10);
  std::vector<std::size_t> quiet;
  for (std::size_t i = 0; i < count && first + (i + 1) * tenth <= samples.size(); ++i) {
    if (testing::toneAmplitude(samples, rate, 1000, first + i * tenth, tenth) < 0.125) quiet.push_back(i);
  }
  return quiet;
}

// The microphone's side of the shared connection: a recording of a source on it, as the
// microphone's (4096-frame fragments), and the longest it went without audio.
class SharedListener {
 public:
  explicit SharedListener(const std::string& source) {
    pulse::Stream::Options options;
    options.device = source;
    options.fragmentFrames = 4096;
    stream_ = pulse::Stream::record(pulse::Connection::shared(), options, [this](const float*, std::size_t, const auto& timing) {
      std::lock_guard lock(mutex_);
      if (last_ != 0) longest_ = std::max(longest_, timing.now - last_);
      last_ = timing.now;
    });
  }
  // The longest wait for audio from now on, in seconds.
  void reset() {
    std::lock_guard lock(mutex_);
    longest_ = 0;
  }
  double longestWait() {
    std::lock_guard lock(mutex_);
    return static_cast<double>(longest_) / 1e9;
  }

 private:
  std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::uint64_t longest_ = 0;
  std::unique_ptr<pulse::Stream> stream_;
};

TEST_P(TheCallOnAFullServerTest, IsRecordedWhicheverStreamCarriesIt) {
  const FullServerCase& c = GetParam();
  if (c.busy) {
    SKIP_WHERE_A_SANITIZER_SLOWS_TIME("the tap must keep up with the server while busy loops hold the cores");
  }
  std::vector<std::unique_ptr<ChildProcess>> players;
  SystemAudioTapRequest request;
  request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
  std::uint32_t call = 0;
  for (int i = 0; i < kTabs; ++i) {
    players.push_back(testing::playTone(temp_ / (i == c.callOn ? "a.raw" : "silence.raw"), "com.example.a"));
    const auto listed = awaitPlaying(players.back()->pid());
    ASSERT_TRUE(listed);
    request.processes.push_back(listed->objectID);
    if (i == c.callOn) call = listed->objectID;
  }
  // The call's stream as a recording of the test's own hears it: a tenth it lacks too is
  // the stream's own dropout. The call has played a while when the recording starts: the
  // players' starts cost each other the first second or two.
  Room stream(call);
  for (const auto giveUp = std::chrono::steady_clock::now() + 20s;;) {
    const auto heard = stream.copy();
    const auto tenth = static_cast<std::size_t>(heard.size() >= 4800 ? heard.size() - 4800 : 0);
    if (heard.size() >= 4800 && testing::toneAmplitude(heard, 48000, 1000, tenth, 4800) > 0.2) break;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the call never played";
    std::this_thread::sleep_for(50ms);
  }
  std::optional<testing::BusyLoops> busy;
  if (c.busy) busy.emplace(testing::BusyLoops::threeQuartersOfTheCores());
  const auto others = TapOnAServerWithNoClientLeftTest::takeEveryClient();
  ASSERT_FALSE(others.empty());

  SharedListener microphone("speakers.monitor");
  Delivered delivered;
  const std::size_t streamFrom = stream.heard();
  microphone.reset();
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  const double rate = tap->format().sampleRate;
  ASSERT_EQ(rate, 48000);
  // A silent tab PipeWire serves for a moment and then starves on the shared connection is
  // waited for from where it went quiet: the track may stand still anywhere in these.
  const double judged = 8.1;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(judged * rate)));
  const auto cameIn = std::chrono::steady_clock::now() - started;
  const double microphoneWaited = microphone.longestWait();
  const auto [recordings, clients] = tapRecordings();
  const std::vector<SystemAudioProcess> missing = tap->streamsMissing();
  const auto stopping = std::chrono::steady_clock::now();
  tap->stop();
  const auto stopped = std::chrono::steady_clock::now() - stopping;
  stream.stop();

  const auto quiet = quietTenths(delivered.copy(), rate, 0, 80);
  const auto streamQuiet = quietTenths(stream.copy(), rate, streamFrom, 80);
  std::string where;
  for (const std::size_t tenth : quiet) where += " " + std::to_string(tenth);
  std::printf("%s, the call on stream %d of %d%s: %zu of 80 tenths missing in the track (%s), %zu in the stream's own "
              "recording; %d recordings on %zu clients; %.3f s counted as dropped; %d streams left out, %zu missing; "
              "the microphone waited %.3f s at most; the track's %.1f s came in %.1f s, the stop took %.1f s\n",
              c.server.c_str(), c.callOn + 1, kTabs, c.busy ? ", busy" : "", quiet.size(),
              quiet.empty() ? "none" : where.c_str() + 1, streamQuiet.size(), recordings, clients.size(),
              static_cast<double>(tap->droppedFrames()) / rate, tap->streamsLeftOut(), missing.size(),
              microphoneWaited, judged, std::chrono::duration<double>(cameIn).count(),
              std::chrono::duration<double>(stopped).count());
  EXPECT_LE(quiet.size(), 2 + streamQuiet.size()) << "tenths of the call missing:" << where;
  EXPECT_EQ(recordings, kTabs + 1) << "every stream's monitor and the output's";
  EXPECT_EQ(tap->streamsLeftOut(), 0);
  EXPECT_TRUE(missing.empty());
  // Its fragments come every 85 ms: it must not wait many of them behind the tap's.
  if (!testing::kBuiltWithSanitizer) {
    EXPECT_LT(microphoneWaited, 0.5) << "the microphone starved";
  }
}

// On a surround output the application's streams are recorded in stereo: a server keeps
// as long of a held stream as on a stereo output, and the track's level is the same.
class TapOnSurroundTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    server_.emplace(GetParam(),
                    std::vector<std::string>{
                        "load-module module-null-sink sink_name=surround channels=6 channel_map=surround-51",
                        "set-default-sink surround"});
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    testing::writeTone(temp_ / "a.raw", 1000, 0.25, 30);
  }

  testing::TempFolder temp_;
  std::optional<testing::SoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, TapOnSurroundTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

TEST_P(TapOnSurroundTest, AnApplicationIsRecordedInStereoAtTheLevelItHasOnStereo) {
  auto a = testing::playTone(temp_ / "a.raw", "com.example.a", "surround");
  const auto listed = awaitPlaying(a->pid());
  ASSERT_TRUE(listed);
  ASSERT_EQ(pulse::Connection::shared().sink("surround")->channels, 6);
  Delivered delivered;
  SystemAudioTapRequest request;
  request.processes = {listed->objectID};
  auto tap = SystemAudio::system().startTap(request, delivered.callback());
  EXPECT_EQ(tap->format().channelCount, 2);
  const double rate = tap->format().sampleRate;
  ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(4 * rate)));
  const auto samples = delivered.copy();
  // The tone's level, as the tenths that hold it whole show it: a starved server gives the
  // player dropouts that leave some tenths part silent, which says nothing of the level.
  const auto tenth = static_cast<std::size_t>(rate / 10);
  std::vector<double> levels;
  for (std::size_t at = 10 * tenth; at + tenth <= 40 * tenth; at += tenth) {
    levels.push_back(testing::toneAmplitude(samples, rate, 1000, at, tenth));
  }
  const auto whole = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() * 9 / 10);
  std::nth_element(levels.begin(), whole, levels.end());
  EXPECT_NEAR(*whole, 0.25, 0.02);
  int monitors = 0;
  for (const auto& output : pulse::Connection::shared().sourceOutputs()) {
    if (output.name != "vorn-capture-tap" || output.channels == 1) continue;  // the clock is one channel
    ++monitors;
    EXPECT_EQ(output.channels, 2);
    EXPECT_EQ(output.format, PA_SAMPLE_S16LE);
  }
  EXPECT_EQ(monitors, 1) << "the application's stream, through a monitor of its own";
}

// A monitor of one application's stream, opened as the tap opens it, kept after the
// stream ends (the tap keeps it for what the stream still owes): it ends, and records
// nothing else, whatever the session manager does with a stream whose target went; nor
// does the application's tap, which records on after the application quit. The default
// source plays a 440 Hz tone, as a microphone would, and three quarters of the cores are
// busy.
class MonitorOfAnEndedStreamTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    server_.emplace(GetParam(),
                    std::vector<std::string>{"load-module module-null-sink sink_name=room",
                                             "set-default-source room.monitor"},
                    "room.monitor");
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    testing::writeTone(temp_ / "a.raw", 1000, 0.25, 30);
    testing::writeTone(temp_ / "voice.raw", 440, 0.5, 30);
  }

  testing::TempFolder temp_;
  std::optional<testing::SoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, MonitorOfAnEndedStreamTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

TEST_P(MonitorOfAnEndedStreamTest, EndsAndRecordsNothingOfTheDefaultSource) {
  auto voice = testing::playTone(temp_ / "voice.raw", "org.vorn.test.voice", "room");
  testing::BusyLoops busy(testing::BusyLoops::threeQuartersOfTheCores());
  // The test's monitor has a connection of its own: whether the server hands it audio is
  // the server's alone, not the tap's, which shares the process's connection.
  pulse::Connection own("vorn-test-monitor");
  int judged = 0;
  for (int run = 0; judged < 3; ++run) {
    // A busy PipeWire now and then holds a new stream's monitor back for longer than a
    // run waits: such a run shows nothing of the monitor's end, and another is made.
    ASSERT_LT(run, 6) << "the server held every new monitor back: no run could be judged";
    SCOPED_TRACE("run " + std::to_string(run));
    auto app = testing::playTone(temp_ / "a.raw", "com.example.a");
    const auto listed = awaitPlaying(app->pid());
    ASSERT_TRUE(listed);
    constexpr double kRate = 48000;
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::int16_t> samples;
    std::optional<std::size_t> endedAt;  // samples delivered when the stream ended
    auto monitor = pulse::Stream::record(
        own, pulse::monitorOptions(listed->objectID, kRate, 2),
        [&](const float* data, std::size_t frames, const auto&) {
          std::lock_guard lock(mutex);
          for (std::size_t f = 0; f < frames; ++f) {
            samples.push_back(static_cast<std::int16_t>(std::lround((data[2 * f] + data[2 * f + 1]) / 2 * 32767)));
          }
          arrived.notify_all();
        });
    Delivered track;
    SystemAudioTapRequest request;
    request.processes = {listed->objectID};
    auto tap = SystemAudio::system().startTap(request, track.callback());
    {
      std::unique_lock lock(mutex);
      if (!arrived.wait_for(lock, 30s, [&] { return samples.size() >= static_cast<std::size_t>(kRate); })) {
        std::printf("%s held the test's own monitor of a new stream back for 30 s: again\n", GetParam().c_str());
        continue;
      }
    }
    ++judged;
    app.reset();  // the application quits
    {
      std::lock_guard lock(mutex);
      endedAt = samples.size();
    }
    ASSERT_NO_FATAL_FAILURE(hear("room.monitor", 3));
    EXPECT_TRUE(monitor->hasEnded()) << "the monitor outlived its stream";
    monitor.reset();
    tap->stop();
    const auto recorded = track.copy();
    const double rate = tap->format().sampleRate;
    ASSERT_GT(recorded.size(), static_cast<std::size_t>(2 * rate)) << "the tap recorded on";
    EXPECT_LT(testing::toneAmplitude(recorded, rate, 440, 0, recorded.size()), 0.005) << "the microphone's tone in the track";
    std::lock_guard lock(mutex);
    const std::size_t after = samples.size() - *endedAt;
    const double voiceLevel = after > 0 ? testing::toneAmplitude(samples, kRate, 440, *endedAt, after) : 0;
    std::printf("%s: after the stream ended the monitor delivered %.3f s, 440 Hz at %.4f\n", GetParam().c_str(),
                static_cast<double>(after) / kRate, voiceLevel);
    EXPECT_LT(testing::toneAmplitude(samples, kRate, 440, 0, samples.size()), 0.005) << "the microphone's tone";
    EXPECT_LT(voiceLevel, 0.005) << "the microphone's tone after the stream ended";
  }
}

// Headphones plugged in during a call: a new output becomes the default and the
// application's stream moves to it. The application's tap goes on (it has not ended), and
// its track lacks at most a fragment (43 ms) of the tone more than the room heard lacks,
// what it lacks counted as dropped. Idle, with three quarters of the cores busy, and on a
// server with no client left, where the tap records on the shared connection and must
// open the new output's recording (and on PulseAudio the moved stream's new monitor)
// there too; VORN_SWITCH_RUNS repeats it.
struct SwitchCase {
  std::string server;
  bool busy;
  bool full = false;  // every client the server has left is taken before the tap starts
  friend void PrintTo(const SwitchCase& c, std::ostream* out) {
    *out << c.server << (c.busy ? " busy" : " idle") << (c.full ? " full" : "");
  }
};

class OutputSwitchTest : public ::testing::TestWithParam<SwitchCase> {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    server_.emplace(GetParam().server, std::vector<std::string>{"load-module module-null-sink sink_name=headphones"},
                    "speakers.monitor");
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    testing::writeTone(temp_ / "a.raw", 1000, 0.25, 60);
  }

  testing::TempFolder temp_;
  std::optional<testing::SoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, OutputSwitchTest,
                         ::testing::Values(SwitchCase{"PulseAudio", false}, SwitchCase{"PipeWire", false},
                                           SwitchCase{"PulseAudio", true}, SwitchCase{"PipeWire", true},
                                           SwitchCase{"PulseAudio", false, true}, SwitchCase{"PipeWire", false, true}),
                         [](const auto& info) {
                           return info.param.server + (info.param.busy ? "Busy" : "Idle") +
                                  (info.param.full ? "OnAFullServer" : "");
                         });

// Asks the server on `connection` for what `request` starts (a pa_context_* call, handed
// the context and the success callback with its userdata): true when it said it was done.
bool ask(pulse::Connection& connection,
         const std::function<pa_operation*(pa_context*, pa_context_success_cb_t, void*)>& request) {
  pulse::Connection::Session session = connection.lock();
  if (!session.context()) return false;
  int success = 0;
  const pa_context_success_cb_t answered = [](pa_context*, int ok, void* userdata) { *static_cast<int*>(userdata) = ok; };
  return session.await(request(session.context(), answered, &success)) && success;
}

TEST_P(OutputSwitchTest, TheApplicationsTrackGoesOnWhenItsStreamMovesToANewDefaultOutput) {
  std::optional<testing::BusyLoops> busy;
  if (GetParam().busy) {
    SKIP_WHERE_A_SANITIZER_SLOWS_TIME("the tap must keep up with the server while busy loops hold the cores");
    busy.emplace(testing::BusyLoops::threeQuartersOfTheCores());
  }
  const char* runsVariable = std::getenv("VORN_SWITCH_RUNS");
  const int runs = runsVariable ? std::max(1, std::atoi(runsVariable)) : 1;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string from = run % 2 == 0 ? "speakers" : "headphones", to = run % 2 == 0 ? "headphones" : "speakers";
    ASSERT_TRUE(testing::pactl({"set-default-sink", from}));
    auto app = testing::playTone(temp_ / "a.raw", "com.example.a", from);
    const auto listed = awaitPlaying(app->pid());
    ASSERT_TRUE(listed);
    // The room: both outputs, heard on a connection of its own.
    pulse::Connection listening("room");
    std::mutex mutex;
    std::condition_variable roomHeard;
    std::map<std::string, std::vector<std::int16_t>> room;
    std::vector<std::unique_ptr<pulse::Stream>> ears;
    for (const std::string sink : {"speakers", "headphones"}) {
      pulse::Stream::Options options;
      options.device = sink + ".monitor";
      options.fragmentFrames = 1024;
      ears.push_back(pulse::Stream::record(listening, options, [&, sink](const float* data, std::size_t frames, const auto&) {
        std::lock_guard lock(mutex);
        for (std::size_t f = 0; f < frames; ++f) room[sink].push_back(static_cast<std::int16_t>(std::lround(data[f] * 32767)));
        roomHeard.notify_all();
      }));
    }
    // On a full server the test switches the output on a connection of its own made
    // before (pactl is a client too), and no listener can join: the room says how long
    // the new output played.
    std::optional<pulse::Connection> switching;
    std::vector<std::unique_ptr<pulse::Connection>> others;
    if (GetParam().full) {
      switching.emplace("switch");
      ASSERT_TRUE(switching->isConnected());
      others = TapOnAServerWithNoClientLeftTest::takeEveryClient();
      ASSERT_FALSE(others.empty());
    }
    Delivered delivered;
    SystemAudioTapRequest request;
    request.processes = {listed->objectID};
    auto tap = SystemAudio::system().startTap(request, delivered.callback());
    const double rate = tap->format().sampleRate;
    // A busy PipeWire may hold the stream back from the start, and the tap delivers nothing
    // while it waits for it.
    ASSERT_TRUE(delivered.waitFor(static_cast<std::size_t>(2 * rate)));
    if (GetParam().full) {
      ASSERT_EQ(tapRecordings().second, std::set<std::uint32_t>{sharedClient()})
          << "the server had a client left for the tap";
    }
    std::size_t switchedAt = delivered.copy().size();
    std::size_t roomFrom = 0, roomToFrom = 0;
    {
      std::lock_guard lock(mutex);
      roomFrom = room[from].size();
      roomToFrom = room[to].size();
    }
    if (GetParam().full) {
      ASSERT_TRUE(ask(*switching, [&](pa_context* context, pa_context_success_cb_t answered, void* userdata) {
        return pa_context_set_default_sink(context, to.c_str(), answered, userdata);
      })) << "the default output did not change";
      ASSERT_TRUE(ask(*switching, [&](pa_context* context, pa_context_success_cb_t answered, void* userdata) {
        return pa_context_move_sink_input_by_name(context, listed->objectID, to.c_str(), answered, userdata);
      })) << "the stream did not move";
      std::unique_lock lock(mutex);
      ASSERT_TRUE(roomHeard.wait_for(lock, 60s, [&] {
        return room[to].size() >= roomToFrom + static_cast<std::size_t>(3 * rate);
      })) << to << " stood still";
    } else {
      ASSERT_TRUE(testing::pactl({"set-default-sink", to}));
      ASSERT_TRUE(testing::pactl({"move-sink-input", std::to_string(listed->objectID), to}));
      ASSERT_NO_FATAL_FAILURE(hear(to + ".monitor", 3));
    }
    EXPECT_FALSE(tap->hasEnded()) << "the tap ended with the output";
    // A busy PipeWire may hold the stream back meanwhile, and the track waits for it.
    const std::size_t end = switchedAt + static_cast<std::size_t>(2.5 * rate);
    ASSERT_TRUE(delivered.waitFor(end)) << "the track went on";
    tap->stop();
    const auto samples = delivered.copy();
    // From a second before the switch to the end of what the track held then, less the
    // margin's worth at its end; the room over as long.
    switchedAt -= std::min(switchedAt, static_cast<std::size_t>(rate));
    const std::vector<std::int16_t> track(samples.begin() + static_cast<std::ptrdiff_t>(switchedAt),
                                          samples.begin() + static_cast<std::ptrdiff_t>(end));
    ears.clear();
    // The room's own dropouts: the old output's up to its last tone, the new one's from
    // its first (the switch itself is the server's to make seamless, and a listener's
    // two recordings do not share a timeline).
    double roomMissing = 0;
    {
      std::lock_guard lock(mutex);
      const auto toneSpan = [&](const std::vector<std::int16_t>& heard, std::size_t first, bool upToLast) {
        const auto block = static_cast<std::size_t>(rate / 200);
        std::vector<bool> loud;
        for (std::size_t at = first; at + block <= heard.size(); at += block) {
          loud.push_back(testing::toneAmplitude(heard, rate, 1000, at, block) >= 0.125);
        }
        const auto firstLoud = std::find(loud.begin(), loud.end(), true);
        const auto lastLoud = std::find(loud.rbegin(), loud.rend(), true).base();
        if (firstLoud == loud.end()) return 0.0;
        return static_cast<double>(upToLast ? std::count(loud.begin(), lastLoud, false)
                                            : std::count(firstLoud, loud.end(), false)) * 0.005;
      };
      roomMissing = toneSpan(room[from], roomFrom - std::min(roomFrom, static_cast<std::size_t>(rate)), true) +
                    toneSpan(room[to], 0, false);
    }
    const double trackMissing = quietBlocks(track, rate, 0) * 0.005;
    const double dropped = static_cast<double>(tap->droppedFrames()) / rate;
    std::printf("%s%s%s: %.3f s missing in the track (%.3f s counted as dropped); the room missed %.3f s\n",
                GetParam().server.c_str(), GetParam().busy ? " busy" : "", GetParam().full ? " on a full server" : "",
                trackMissing, dropped, roomMissing);
    // The tap keeps up with a fragment's worth only in real time: a program slowed several
    // fold by a sanitizer may fall behind the server and lose more, which it counts (below).
    if (!testing::kBuiltWithSanitizer) {
      EXPECT_LE(trackMissing, roomMissing + 0.043);
    }
    // A block across the junction of the two monitors' audio may read low: 10 ms of slack.
    EXPECT_LE(trackMissing - roomMissing, dropped + 0.010) << "what the track lacks is counted";
  }
}

// A busy server holds the application back (a relay passes nothing the server sends the
// tap for 6 s): the tap's track waits for the held audio, while its live view goes on by
// the clock, at most half a second behind what the server played (and a tick of the tap's
// timer), the application's tone in it before the hold; at the stop the two are as long,
// the live view gapless.
class TapLiveViewTest : public RelayedTapTest {};

INSTANTIATE_TEST_SUITE_P(Servers, TapLiveViewTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

TEST_P(TapLiveViewTest, GoesOnByTheClockWhileTheServerHoldsTheApplicationBack) {
  auto app = playTone("com.example.a");
  const auto listed = awaitPlaying(app->pid());
  ASSERT_TRUE(listed);
  routeThroughRelay();
  Delivered track, live;
  SystemAudioTapRequest request;
  request.processes = {listed->objectID};
  request.live = live.callback();
  auto tap = SystemAudio::system().startTap(request, track.callback());
  EXPECT_TRUE(tap->hasLiveView());
  const double rate = tap->format().sampleRate;
  ASSERT_TRUE(live.waitFor(static_cast<std::size_t>(2 * rate)));
  EXPECT_NEAR(medianToneLevel(live.copy(), rate, 1000, 1, 2), 0.25, 0.03) << "the application, live";

  relay_->holdDeliveries(true);
  const std::size_t trackBefore = track.copy().size(), liveBefore = live.copy().size();
  letTheServerPlay(6);
  const std::size_t trackDuring = track.copy().size() - trackBefore, liveDuring = live.copy().size() - liveBefore;
  relay_->holdDeliveries(false);
  std::printf("%s: while the server played 6 s and held the application back, %.2f s of track and %.2f s of live "
              "view\n",
              GetParam().c_str(), static_cast<double>(trackDuring) / rate, static_cast<double>(liveDuring) / rate);
  EXPECT_LT(static_cast<double>(trackDuring) / rate, 2.0) << "the track did not wait for the held audio";
  EXPECT_GE(static_cast<double>(liveDuring) / rate, 6.0 - pulse::TapSum::kLiveMarginSeconds - 0.5)
      << "the live view stood still with the server's deliveries";

  ASSERT_TRUE(track.waitFor(trackBefore + static_cast<std::size_t>(8 * rate))) << "the held audio came";
  tap->stop();
  EXPECT_EQ(tap->droppedFrames(), 0);
  const auto trackSamples = track.copy(), liveSamples = live.copy();
  EXPECT_EQ(liveSamples.size(), trackSamples.size()) << "the two end together, the live view without gaps";
}

}  // namespace
}  // namespace vorn
