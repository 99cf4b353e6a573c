// tap-delivery-trace: how a sound server hands a per-application tap its audio, recorded
// on a private server while the machine is as busy as asked, and replayed through the
// tap's mixer. A developer's tool, not a test: it shows why a track has a hole.
//
//   tap-delivery-trace record <folder> <PipeWire|PulseAudio> <buffer ms> <busy loops> [streams]
//   tap-delivery-trace replay <folder>...
//   tap-delivery-trace export <folder>
//
// record starts the server, a second application playing a 3 kHz tone, and the
// application (`pacat` with the given buffer) that plays a 1 kHz tone of 10 s while the
// tap's two streams run on the process's shared connection as the tap opens them: the
// output's monitor (the clock) and a monitor of the application's stream alone. A listener
// on a connection of its own records the output's monitor as a person in the room hears
// it. Every buffer of the three (arrival, frames, position in the stream's own count, the
// stream's time) goes into <folder>/events.tsv, the application's and the room's samples
// into app.f32 and room.f32. With [streams] above one, the application plays that many
// streams less one besides, in exact silence, as a browser's idle tabs do; the tap records
// a monitor of each ("S" events, with the stream's number), their samples left out.
//
// replay feeds each recording's deliveries to the tap's sum and compares the
// sum with what the room heard: the tenths of a second of the tone that are missing, where
// the tone lies, what the mixer dropped, and how late the server handed the streams over.
// It also says where the time goes: how late each stream reached the tap, how often some
// stream was late, how far the sum lagged the clock, the tap's own work, and its queues.
// With TAP_TRACE_DUMP set it leaves the sum beside the recording, in sum.f32.
//
// export prints a recording's deliveries to the tap in the form the mixer's unit tests
// replay: one line per buffer, microseconds after the sum's origin: "J t" the application
// joins, "C t" the output's monitor, "A t position frames" the application; with silent
// streams, "J t 0 0 n" and "S t position frames n" for the nth of them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FifoPlayer.hpp"
#include "Platform/HostClock.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Platform/Linux/Pulse/PulseTapSum.hpp"
#include "Platform/SystemAudio.hpp"
#include "PulseCaptureSupport.hpp"
#include "support/BusyLoops.hpp"
#include "support/TempFolder.hpp"
#include "support/Tones.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr double kRate = 48000;
constexpr std::int64_t kFragment = 1024;

struct Event {
  char stream = 0;  // 'C' the clock, 'A' the application, 'R' the room, 'J' the application joins
  std::uint64_t now = 0;
  std::int64_t frames = 0;
  std::int64_t position = 0;
  std::int64_t streamTimeUs = -1;
  int index = 0;  // which of the application's streams ('A' the tone's, 'S' a silent one's)
};

class Recording {
 public:
  void note(char stream, const float* samples, std::size_t frames, int channels, const pulse::Stream::ReadTiming& timing,
            int index = 0) {
    std::lock_guard lock(mutex_);
    events_.push_back({stream, timing.now, static_cast<std::int64_t>(frames), timing.position,
                       timing.streamTime ? timing.streamTime->count() / 1000 : -1, index});
    if (stream == 'S' && samples) {
      for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i) notSilent_ += samples[i] != 0.0f;
    }
    std::vector<float>* into = stream == 'A' ? &app_ : stream == 'R' ? &room_ : nullptr;
    if (into && samples) {
      for (std::size_t i = 0; i < frames; ++i) into->push_back(samples[i * static_cast<std::size_t>(channels)]);
    }
    if (stream == 'R') {
      for (std::size_t i = 0; i < frames && !onset_; ++i) {
        if (std::abs(samples[i]) > 0.25f) onset_ = room_.size() - frames + i;
      }
    }
  }
  void mark(char stream, int index = 0) {
    std::lock_guard lock(mutex_);
    events_.push_back({stream, HostClock::current().now(), 0, 0, -1, index});
  }
  // Samples of the silent streams that were not exact zeros.
  std::size_t notSilent() {
    std::lock_guard lock(mutex_);
    return notSilent_;
  }
  // How long ago the application's latest frame was heard, by the earliest bound of its
  // buffers: how much of it the server still holds.
  double applicationLate() {
    std::lock_guard lock(mutex_);
    double first = std::numeric_limits<double>::infinity();
    const Event* last = nullptr;
    for (const Event& e : events_) {
      if (e.stream != 'A') continue;
      first = std::min(first, static_cast<double>(e.now) / 1e9 - static_cast<double>(e.position + e.frames) / kRate);
      last = &e;
    }
    if (!last) return std::numeric_limits<double>::infinity();
    return static_cast<double>(HostClock::current().now()) / 1e9 - first -
           static_cast<double>(last->position + last->frames) / kRate;
  }
  // Seconds the room has heard since the tone's onset.
  double heardSeconds() {
    std::lock_guard lock(mutex_);
    return onset_ ? static_cast<double>(room_.size() - *onset_) / kRate : 0;
  }
  void save(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    std::ofstream events(folder / "events.tsv");
    for (const Event& e : events_) {
      events << e.stream << '\t' << e.now << '\t' << e.frames << '\t' << e.position << '\t' << e.streamTimeUs << '\t'
             << e.index << '\n';
    }
    std::ofstream(folder / "app.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(app_.data()), static_cast<std::streamsize>(app_.size() * sizeof(float)));
    std::ofstream(folder / "room.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(room_.data()), static_cast<std::streamsize>(room_.size() * sizeof(float)));
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<float> app_, room_;
  std::optional<std::size_t> onset_;
  std::size_t notSilent_ = 0;
};

int record(const std::filesystem::path& folder, const std::string& kind, int bufferMs, unsigned busy, int streams) {
  std::filesystem::create_directories(folder);
  testing::TempFolder temp;
  std::optional<testing::SoundServer> server;
  testing::startWithQuietMicrophone(server, kind);
  if (!server->running()) {
    std::fprintf(stderr, "%s\n", server->failure().c_str());
    return 2;
  }
  testing::BusyLoops loops(busy);
  testing::writeTone(temp / "b.raw", 3000, 0.1, 60);
  auto other = testing::playTone(temp / "b.raw", "com.example.b");
  testing::FifoPlayer app(temp / "a.fifo", bufferMs, "com.example.a");
  std::optional<std::uint32_t> index;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !index && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& process : SystemAudio::system().audioProcesses()) {
      if (process.pid == app.pid() && process.isRunningOutput) index = process.objectID;
    }
  }
  if (!index) {
    std::fprintf(stderr, "the application never played\n");
    return 2;
  }
  // The application's other streams, playing exact silence.
  testing::writeTone(temp / "silence.raw", 1000, 0, 120);
  std::vector<std::unique_ptr<ChildProcess>> silentPlayers;
  for (int i = 1; i < streams; ++i) silentPlayers.push_back(testing::playTone(temp / "silence.raw", "com.example.a"));
  std::vector<std::uint32_t> silentIndexes;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       silentIndexes.size() < silentPlayers.size() && std::chrono::steady_clock::now() < deadline;) {
    silentIndexes.clear();
    for (const auto& process : SystemAudio::system().audioProcesses()) {
      for (const auto& player : silentPlayers) {
        if (process.pid == player->pid() && process.isRunningOutput) silentIndexes.push_back(process.objectID);
      }
    }
  }
  if (silentIndexes.size() < silentPlayers.size()) {
    std::fprintf(stderr, "only %zu of the silent streams played\n", silentIndexes.size());
    return 2;
  }

  Recording recording;
  pulse::Connection listenerConnection("listener");
  pulse::Stream::Options options;
  options.name = "vorn-capture-tap";
  options.sampleRate = static_cast<std::uint32_t>(kRate);
  options.fragmentFrames = kFragment;
  options.device = "speakers.monitor";
  options.channels = 1;
  options.name = "listener";
  auto room = pulse::Stream::record(listenerConnection, options, [&](const float* s, std::size_t n, const auto& t) {
    recording.note('R', s, n, 1, t);
  });
  options.name = "vorn-capture-tap";
  options.dontMove = true;
  recording.mark('O');
  auto clock = pulse::Stream::record(pulse::Connection::shared(), options, [&](const float* s, std::size_t n, const auto& t) {
    recording.note('C', s, n, 1, t);
  });
  options.device.reset();
  options.monitorSinkInput = *index;
  options.channels = 2;
  options.sixteenBit = true;  // as the tap asks for it
  recording.mark('J');
  auto stream = pulse::Stream::record(pulse::Connection::shared(), options, [&](const float* s, std::size_t n, const auto& t) {
    recording.note('A', s, n, 2, t);
  });
  std::vector<std::unique_ptr<pulse::Stream>> silentMonitors;
  for (std::size_t i = 0; i < silentIndexes.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    options.monitorSinkInput = silentIndexes[i];
    recording.mark('J', n);
    silentMonitors.push_back(pulse::Stream::record(pulse::Connection::shared(), options,
                                                   [&recording, n](const float* s, std::size_t frames, const auto& t) {
                                                     recording.note('S', s, frames, 2, t, n);
                                                   }));
  }
  std::this_thread::sleep_for(1500ms);
  app.startTone(10);
  for (auto deadline = std::chrono::steady_clock::now() + 40s;
       recording.heardSeconds() < 10.3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  // As the recording's stop waits for the sum: until the server has handed over what it
  // held back of the application, for up to thirty seconds more.
  std::this_thread::sleep_for(2500ms);
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       recording.applicationLate() > 0.3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  recording.mark('E');
  silentMonitors.clear();
  stream.reset();
  clock.reset();
  room.reset();
  recording.save(folder);
  std::printf("%s %d ms, %u busy, %d streams: heard %.1f s of the tone; %zu samples of the silent streams not zero\n",
              kind.c_str(), bufferMs, busy, streams, recording.heardSeconds(), recording.notSilent());
  return 0;
}

std::vector<float> readFloats(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<float> out;
  float value;
  while (in.read(reinterpret_cast<char*>(&value), sizeof value)) out.push_back(value);
  return out;
}

// The 1 kHz amplitude of samples[first, first + 240): five periods of it and fifteen of
// the other application's 3 kHz, so the other tone does not leak in.
double blockLevel(const std::vector<float>& samples, std::int64_t first) {
  constexpr std::int64_t kBlock = 240;
  if (first < 0 || first + kBlock > static_cast<std::int64_t>(samples.size())) return 0;
  double re = 0, im = 0;
  for (std::int64_t i = 0; i < kBlock; ++i) {
    const double phase = 2 * std::numbers::pi * 1000 * static_cast<double>(i) / kRate;
    re += samples[static_cast<std::size_t>(first + i)] * std::cos(phase);
    im += samples[static_cast<std::size_t>(first + i)] * std::sin(phase);
  }
  return 2 * std::hypot(re, im) / kBlock;
}

int replay(const std::filesystem::path& folder) {
  std::vector<Event> events;
  {
    std::ifstream in(folder / "events.tsv");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Event e;
      fields >> e.stream >> e.now >> e.frames >> e.position >> e.streamTimeUs >> e.index;
      events.push_back(e);
    }
  }
  const std::vector<float> appSamples = readFloats(folder / "app.f32");
  const std::vector<float> roomSamples = readFloats(folder / "room.f32");

  // As the tap: the output's monitor and the application's stream handed to its sum.
  std::uint64_t origin = 0;
  for (const Event& e : events) {
    if (e.stream == 'O') origin = e.now;
  }
  std::vector<float> sum;
  std::int64_t sumBegin = 0;
  pulse::TapSum tap(1, kRate, pulse::TapSum::limits(kRate, kFragment), 4096, HostTimeBase{1, 1}, origin,
                    [&](const float* samples, std::int64_t frames, std::uint64_t hostTime) {
                      if (sum.empty()) {
                        sumBegin = static_cast<std::int64_t>(std::llround(
                            (static_cast<double>(hostTime) - static_cast<double>(origin)) / 1e9 * kRate));
                      }
                      sum.insert(sum.end(), samples, samples + frames);
                    });
  // Every stream fed as the tap feeds it; the silent ones' samples are zeros. Meanwhile:
  // how far the sum lags the clock at each of its buffers, how long the tap's own work
  // takes, and how much its queues hold.
  std::map<int, pulse::TapMixer::Input*> inputs;
  std::size_t appOffset = 0;
  const std::vector<float> zeros(2 * 65536, 0.0f);
  std::vector<double> lags;
  std::int64_t peakQueues = 0;
  std::chrono::steady_clock::duration working{};
  for (const Event& e : events) {
    const auto began = std::chrono::steady_clock::now();
    switch (e.stream) {
      case 'J': inputs[e.index] = tap.add(tap.makeInput()); break;
      case 'C':
        tap.clockRead(e.now);
        if (!sum.empty()) {
          const double clock = (static_cast<double>(e.now) - static_cast<double>(origin)) / 1e9 * kRate;
          lags.push_back((clock - static_cast<double>(sumBegin + static_cast<std::int64_t>(sum.size()))) / kRate);
        }
        break;
      case 'A':
        tap.streamRead(inputs[e.index], appSamples.data() + appOffset, e.frames, e.position, e.now);
        appOffset += static_cast<std::size_t>(e.frames);
        break;
      case 'S':
        for (std::int64_t done = 0; done < e.frames; done += 65536) {
          tap.streamRead(inputs[e.index], zeros.data(), std::min<std::int64_t>(65536, e.frames - done), e.position + done,
                         e.now);
        }
        break;
      default: break;
    }
    working += std::chrono::steady_clock::now() - began;
    peakQueues = std::max(peakQueues, tap.mixer().queueCapacity());
  }
  for (const auto& [index, input] : inputs) tap.remove(input);
  tap.finish();
  const pulse::TapMixer& mixer = tap.mixer();
  if (std::getenv("TAP_TRACE_DUMP")) {
    std::ofstream(folder / "sum.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(sum.data()), static_cast<std::streamsize>(sum.size() * sizeof(float)));
  }

  // The room's frame p was heard at roomFirst + p / rate, by the earliest bound; the
  // sum's frame q lies at origin + q / rate.
  double roomFirst = std::numeric_limits<double>::infinity(), appFirst = roomFirst;
  std::int64_t roomFirstPosition = -1;
  for (const Event& e : events) {
    if (e.stream == 'R' && roomFirstPosition < 0) roomFirstPosition = e.position;
    const double bound = static_cast<double>(e.now) - static_cast<double>(e.position + e.frames) / kRate * 1e9;
    if (e.stream == 'R') roomFirst = std::min(roomFirst, bound);
    if (e.stream == 'A') appFirst = std::min(appFirst, bound);
  }
  std::int64_t roomOnset = -1;
  for (std::size_t i = 0; i < roomSamples.size() && roomOnset < 0; ++i) {
    if (std::abs(roomSamples[i]) > 0.25f) roomOnset = static_cast<std::int64_t>(i);
  }
  std::int64_t trackOnset = -1;
  for (std::size_t i = 0; i < sum.size() && trackOnset < 0; ++i) {
    if (std::abs(sum[i]) > 0.25f) trackOnset = static_cast<std::int64_t>(i);
  }
  const std::string name = folder.filename().string();
  if (roomOnset < 0) {
    std::printf("%s: the room heard no tone\n", name.c_str());
    return 1;
  }
  const double heardAt = roomFirst + static_cast<double>(roomFirstPosition + roomOnset) / kRate * 1e9;
  // Where, in the sum, the room heard the tone begin.
  const auto heardIndex =
      static_cast<std::int64_t>(std::llround((heardAt - static_cast<double>(origin)) / 1e9 * kRate)) - sumBegin;
  const double apart =
      trackOnset < 0 ? std::nan("") : static_cast<double>(trackOnset - heardIndex) / kRate * 1000;

  // Holes: 5-ms blocks of the 10 s that the sum has under half the tone's level, by the
  // sum's own onset, where the room heard the tone (at least half its median level) for
  // 50 ms either side: under load the server's monitors of the output and of the
  // application drift apart by tens of milliseconds, and what a player dropped itself is
  // not the tap's. Drawn a tenth of a second a character: "." missing from the sum, "x"
  // missing from what the server handed over of the application too, "-" not heard.
  std::vector<double> roomLevels;
  for (std::int64_t b = 0; b < 2000; ++b) roomLevels.push_back(blockLevel(roomSamples, roomOnset + 24 + b * 240));
  std::vector<double> sorted = roomLevels;
  std::sort(sorted.begin(), sorted.end());
  const double roomLevel = sorted[sorted.size() / 2];
  const std::int64_t from = trackOnset < 0 ? heardIndex : trackOnset;
  // What the server handed over of the application, each frame where its count puts it,
  // from its own onset: a hole where it has no tone either is the server's, not the tap's.
  std::vector<float> handedOver;
  {
    std::size_t offset = 0;
    for (const Event& e : events) {
      if (e.stream != 'A') continue;
      const auto end = static_cast<std::size_t>(e.position + e.frames);
      if (handedOver.size() < end) handedOver.resize(end, 0);
      for (std::int64_t i = 0; i < e.frames && offset < appSamples.size(); ++i) {
        handedOver[static_cast<std::size_t>(e.position + i)] = appSamples[offset++];
      }
    }
  }
  std::int64_t handedOnset = -1;
  for (std::size_t i = 0; i < handedOver.size() && handedOnset < 0; ++i) {
    if (std::abs(handedOver[i]) > 0.25f) handedOnset = static_cast<std::int64_t>(i);
  }
  int holes = 0, serverHoles = 0, unheard = 0, tenths = 0;
  std::string picture;
  bool tenthMissing = false, tenthUnheard = false, tenthServers = true;
  const auto heardAround = [&](std::int64_t b) {
    for (std::int64_t n = std::max<std::int64_t>(0, b - 10); n <= b + 10; ++n) {
      if (roomLevels[static_cast<std::size_t>(n)] < roomLevel / 2) return false;
    }
    return true;
  };
  for (std::int64_t b = 0; b < 1980; ++b) {
    const bool heard = roomLevels[static_cast<std::size_t>(b)] >= roomLevel / 2;
    const bool there = blockLevel(sum, from + 24 + b * 240) >= 0.25;
    if (!heard) ++unheard, tenthUnheard = true;
    if (!there && heardAround(b)) {
      ++holes, tenthMissing = true;
      const bool handed = handedOnset >= 0 && blockLevel(handedOver, handedOnset + 24 + b * 240) >= 0.25;
      if (handed) tenthServers = false;
      else ++serverHoles;
    }
    if (b % 20 == 19) {
      picture += tenthMissing ? (tenthServers ? 'x' : '.') : tenthUnheard ? '-' : '#';
      tenths += tenthMissing ? 1 : 0;
      tenthMissing = tenthUnheard = false;
      tenthServers = true;
    }
  }

  // How the server handed the streams over: the longest gap between buffers and the
  // longest a buffer's last frame waited past the earliest bound.
  double clockGap = 0, appGap = 0, appLate = 0;
  std::uint64_t lastClock = 0, lastApp = 0;
  for (const Event& e : events) {
    if (e.stream == 'C') {
      if (lastClock) clockGap = std::max(clockGap, static_cast<double>(e.now - lastClock) / 1e9);
      lastClock = e.now;
    }
    if (e.stream == 'A') {
      if (lastApp) appGap = std::max(appGap, static_cast<double>(e.now - lastApp) / 1e9);
      lastApp = e.now;
      appLate = std::max(appLate, (static_cast<double>(e.now) - appFirst) / 1e9 -
                                      static_cast<double>(e.position + e.frames) / kRate);
    }
  }
  // Each stream's lateness: how long after the earliest bound over its buffers its frames
  // reached the tap; the share of the clock's buffers at which some stream was late by more
  // than the first margin, and by more than half a second.
  std::map<int, double> firstBound, latest;
  for (const Event& e : events) {
    if (e.stream != 'A' && e.stream != 'S') continue;
    const double bound = static_cast<double>(e.now) / 1e9 - static_cast<double>(e.position + e.frames) / kRate;
    firstBound.try_emplace(e.index, bound);
    firstBound[e.index] = std::min(firstBound[e.index], bound);
  }
  std::map<int, double> lateness;  // the most each stream was late
  std::map<int, std::uint64_t> lastHeard;
  std::map<int, std::int64_t> lastEnd;
  int clocks = 0, someLate = 0, someVeryLate = 0;
  for (const Event& e : events) {
    if (e.stream == 'A' || e.stream == 'S') {
      lastHeard[e.index] = e.now;
      lastEnd[e.index] = e.position + e.frames;
      lateness[e.index] = std::max(lateness[e.index], static_cast<double>(e.now) / 1e9 - firstBound[e.index] -
                                                          static_cast<double>(e.position + e.frames) / kRate);
    } else if (e.stream == 'C' && !lastEnd.empty()) {
      // At this moment, how far behind the present is the stream's latest frame.
      ++clocks;
      double worst = 0;
      for (const auto& [index, end] : lastEnd) {
        worst = std::max(worst, static_cast<double>(e.now) / 1e9 - firstBound[index] - static_cast<double>(end) / kRate);
      }
      someLate += worst > 2.0 * kFragment / kRate ? 1 : 0;
      someVeryLate += worst > 0.5 ? 1 : 0;
    }
  }
  std::vector<double> mostLate;
  for (const auto& [index, late] : lateness) mostLate.push_back(late);
  std::sort(mostLate.begin(), mostLate.end());
  std::sort(lags.begin(), lags.end());
  const auto at = [](const std::vector<double>& sorted, double share) {
    return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * sorted.size()))];
  };
  double audioSeconds = 0;
  for (const Event& e : events) audioSeconds += e.stream == 'C' ? static_cast<double>(e.frames) / kRate : 0;
  std::printf("%s: %zu streams; each stream late at most: median %.2f s, worst %.2f s; some stream late past the "
              "margin at %.0f%% of the clock's buffers, past 0.5 s at %.0f%%; the sum behind the clock: median %.2f s, "
              "90%% %.2f s, worst %.2f s; the tap's work %.2f ms a second of audio; queues at most %.1f MB\n",
              folder.filename().string().c_str(), lateness.size(), at(mostLate, 0.5), at(mostLate, 1.0),
              clocks ? 100.0 * someLate / clocks : 0.0, clocks ? 100.0 * someVeryLate / clocks : 0.0, at(lags, 0.5),
              at(lags, 0.9), at(lags, 1.0),
              std::chrono::duration<double, std::milli>(working).count() / std::max(1.0, audioSeconds),
              static_cast<double>(peakQueues) * 2 * sizeof(float) / 1e6);
  std::printf("%s: %d holes of 5 ms in %d tenths of a second (%d where the server handed over no tone; %d blocks "
              "unheard), tone %+.1f ms, dropped %.3f s, "
              "margin %.0f ms; gaps: clock %.2f s, app %.2f s; app late up to %.2f s\n  %s\n",
              name.c_str(), holes, tenths, serverHoles, unheard, apart, static_cast<double>(mixer.droppedFrames()) / kRate,
              static_cast<double>(mixer.margin()) / kRate * 1000, clockGap, appGap, appLate, picture.c_str());
  return holes == serverHoles && mixer.droppedFrames() == 0 ? 0 : 1;
}

int exportDeliveries(const std::filesystem::path& folder) {
  std::ifstream in(folder / "events.tsv");
  std::string line;
  std::uint64_t origin = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Event e;
    fields >> e.stream >> e.now >> e.frames >> e.position >> e.streamTimeUs >> e.index;
    const auto us = [&] { return static_cast<long long>((e.now - origin) / 1000); };
    switch (e.stream) {
      case 'O': origin = e.now; break;
      case 'J':
        if (e.index == 0) std::printf("J %lld\n", us());
        else std::printf("J %lld 0 0 %d\n", us(), e.index);
        break;
      case 'C': std::printf("C %lld\n", us()); break;
      case 'A':
      case 'S':
        std::printf("%c %lld %lld %lld", e.stream, us(), static_cast<long long>(e.position), static_cast<long long>(e.frames));
        if (e.stream == 'S') std::printf(" %d", e.index);
        std::printf("\n");
        break;
      default: break;
    }
  }
  return 0;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 5 || args.size() == 6) && args[0] == "record") {
    return vorn::record(args[1], args[2], std::stoi(args[3]), static_cast<unsigned>(std::stoul(args[4])),
                        args.size() == 6 ? std::stoi(args[5]) : 1);
  }
  if (args.size() == 2 && args[0] == "export") return vorn::exportDeliveries(args[1]);
  if (args.size() >= 2 && args[0] == "replay") {
    int status = 0;
    for (std::size_t i = 1; i < args.size(); ++i) status |= vorn::replay(args[i]);
    return status;
  }
  std::fprintf(stderr,
               "usage: tap-delivery-trace record <folder> <PipeWire|PulseAudio> <buffer ms> <busy loops> [streams]\n"
               "       tap-delivery-trace replay <folder>...\n"
               "       tap-delivery-trace export <folder>\n");
  return 2;
}
