#pragma once
// Helpers of the capture tests on a real sound server: the values an engine's stream
// yields, gathered as they come, and a player that says when a tone it plays is heard.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>
#include <utility>
#include <vector>

#include "Audio/RealCaptureEngine.hpp"
#include "Engines/CaptureError.hpp"
#include "Engines/CaptureValues.hpp"
#include "Infra/Concurrency/AsyncStream.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Platform/HostClock.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Services/Prefs.hpp"
#include "support/SoundServer.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

using namespace std::chrono_literals;

// What a capture test on a real sound server puts in force for its lifetime: a temporary
// folder, the standard folders (the test points `folders.data` into `temp`), empty user
// defaults and an English locale.
struct CaptureScopes {
  TempFolder temp;
  FakeStandardFolders folders;
  ScopedStandardFolders scopedFolders{folders};
  std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
  ScopedPrefsDefaults scopedDefaults{defaults};
  FakeLocale locale{"en_US"};
  ScopedLocale scopedLocale{locale};
};

// Everything a stream of the engine yields, gathered by a task of its own, with the host
// time each value came at.
template <class T>
class Gathered {
 public:
  explicit Gathered(AsyncStream<T> stream)
      : stream_(std::make_shared<AsyncStream<T>>(std::move(stream))), task_([this, s = stream_] {
          while (auto value = s->next()) {
            const std::uint64_t now = HostClock::current().now();
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(*value));
            arrivals_.push_back(now);
            changed_.notify_all();
          }
        }) {}

  // Waits until `ready(values)` holds; the guard only keeps a broken test from hanging.
  template <class F>
  bool waitUntil(F ready, std::chrono::seconds guard = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return ready(values_); });
  }
  std::vector<T> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }
  // Each value with the host time it came at.
  std::vector<std::pair<std::uint64_t, T>> timedValues() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, T>> timed;
    for (std::size_t i = 0; i < values_.size(); ++i) timed.emplace_back(arrivals_[i], values_[i]);
    return timed;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
  std::vector<std::uint64_t> arrivals_;
  std::shared_ptr<AsyncStream<T>> stream_;
  Task<void> task_;
};

// Seconds of one track's live audio seen so far.
inline double seconds(const std::vector<LiveAudioChunk>& chunks, LiveTrack track) {
  double total = 0;
  for (const auto& chunk : chunks) {
    if (chunk.track == track) total += static_cast<double>(chunk.samples.size()) / chunk.sampleRate;
  }
  return total;
}


// Plays silence into a sink, and from startTone() on a tone of `frequency` at peak 0.5;
// says when the tone's first sample is heard, by the playback stream's own timing (the
// moment it was written plus how long the stream said a frame written then takes).
class OnsetPlayer {
 public:
  OnsetPlayer(const std::string& sink, double frequency, const std::string& applicationID)
      : frequency_(frequency) {
    pulse::Stream::Options options;
    options.name = "onset";
    options.device = sink;
    options.sampleRate = 48000;
    options.channels = 1;
    options.fragmentFrames = 480;  // 10 ms queued: the onset is written just before it plays
    options.properties["application.id"] = applicationID;
    stream_ = pulse::Stream::playback(pulse::Connection::shared(), options, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~OnsetPlayer() {
    stopping_ = true;
    thread_.join();
  }

  void startTone() { toneAsked_ = true; }
  // The host time at which the tone's first sample is heard; 0 until it was written.
  std::uint64_t onset() const { return onset_.load(); }

 private:
  void run() {
    std::vector<float> buffer;
    while (!stopping_) {
      const std::size_t frames = stream_->waitWritable(50ms);
      if (frames == 0) continue;
      buffer.assign(frames, 0.0f);
      if (toneAsked_) {
        if (onset_.load() == 0) {
          const auto latency = stream_->latency().value_or(std::chrono::microseconds(0));
          onset_ = HostClock::current().now() + static_cast<std::uint64_t>(latency.count()) * 1000;
        }
        for (float& sample : buffer) {
          sample = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency_ * static_cast<double>(played_) / 48000));
          ++played_;
        }
      }
      stream_->write(buffer.data(), frames);
    }
  }

  double frequency_;
  std::unique_ptr<pulse::Stream> stream_;
  std::atomic<bool> toneAsked_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> onset_{0};
  std::int64_t played_ = 0;
  std::thread thread_;
};

// A server of `kind` whose microphone is the monitor of a sink nothing plays into but the
// test's tones (also after a restart), awake once that sink delivers.
inline void startWithQuietMicrophone(std::optional<SoundServer>& server, const std::string& kind) {
  server.emplace(kind,
                 std::vector<std::string>{"load-module module-null-sink sink_name=quiet",
                                          "set-default-source quiet.monitor"},
                 "quiet.monitor");
}

// Starts `capture` on `kind` on `server` ("PulseAudio" or "PipeWire"). A loaded PipeWire
// (0.3.65) now and then takes seconds to run a new stream (its first audio after 0.05 s to
// over 4 s, measured with the machine's eight cores all busy), longer than a microphone is
// given to deliver; the start then says the microphone was silent, and the test tries
// again, as the message asks a user to. PulseAudio has no such excuse.
inline void startCapture(RealCaptureEngine& capture, CaptureSourceKind kind, const std::string& server) {
  for (int attempt = 1;; ++attempt) {
    try {
      capture.start(kind);
      return;
    } catch (const CaptureError& error) {
      if (server != "PipeWire" || attempt == 3 || error.value() != CaptureError::Case::microphoneSilent) throw;
      std::printf("PipeWire: the microphone was silent at start %d; again\n", attempt);
    }
  }
}

}  // namespace vorn::testing
