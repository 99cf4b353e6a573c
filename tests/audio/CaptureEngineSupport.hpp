#pragma once
// A capture engine over fakes: a scripted microphone and system audio, the continuous
// clock, the host clock (at the microphone's first sample until the test moves it), the
// user defaults, the standard folders (a temporary sessions root), the locale and the log,
// all in force for one test. The test feeds the tracks' rings itself and drives the passes
// with drainOnce() or by advancing the clock.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Audio/RealCaptureEngine.hpp"
#include "Audio/SegmentedTrackWriter.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FakeAudioInput.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeHostClock.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeStandardFolders.hpp"
#include "Platform/Fake/FakeSystemAudio.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Services/Prefs.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

// A known sequence in [-32767, 32767]: sample i of a fed track is this, so a shift, a
// loss or a repeat shows.
inline std::int16_t sequence(std::int64_t i) { return static_cast<std::int16_t>((i * 7919) % 65535 - 32767); }

inline std::vector<std::int16_t> samplesFrom(std::int64_t first, std::int64_t count) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) out[static_cast<std::size_t>(i)] = sequence(first + i);
  return out;
}

// 16-bit samples as the floats a sound system delivers, converting back exactly.
inline std::vector<float> floatsOf(const std::vector<std::int16_t>& samples, int channels = 1) {
  std::vector<float> out;
  out.reserve(samples.size() * static_cast<std::size_t>(channels));
  for (std::int16_t s : samples) {
    for (int c = 0; c < channels; ++c) out.push_back(static_cast<float>(s) / 32767.0f);
  }
  return out;
}

// Every sample of an audio file as 16-bit values.
inline std::vector<std::int16_t> decodeFile(const std::filesystem::path& file) {
  auto reader = AudioFileReader::system().open(file);
  std::vector<float> buffer(65536);
  std::vector<std::int16_t> out;
  for (;;) {
    const std::int64_t n = reader->read(buffer.data(), 65536);
    if (n == 0) return out;
    for (std::int64_t i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>(std::lround(buffer[i] * 32768.0f)));
  }
}

// The sealed segments of one track, in index order.
inline std::vector<std::filesystem::path> sealedSegments(const std::filesystem::path& audio, const std::string& track) {
  std::vector<std::filesystem::path> files;
  for (int index = 0;; ++index) {
    char name[64];
    std::snprintf(name, sizeof name, "track-%s-%04d.caf", track.c_str(), index);
    if (!std::filesystem::exists(audio / name)) return files;
    files.push_back(audio / name);
  }
}

// A track's samples: its sealed segments decoded and joined.
inline std::vector<std::int16_t> decodeTrack(const std::filesystem::path& audio, const std::string& track) {
  SegmentedTrackWriter::compressionQueue().waitUntilIdle();
  std::vector<std::int16_t> out;
  for (const auto& file : sealedSegments(audio, track)) {
    auto samples = decodeFile(file);
    out.insert(out.end(), samples.begin(), samples.end());
  }
  return out;
}

// The journal's lines as JSON objects.
inline std::vector<nlohmann::json> journal(const std::filesystem::path& audio) {
  std::vector<nlohmann::json> lines;
  const std::string text = readFile(audio / "manifest.jsonl");
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The "event" values of the journal, in order (segment records left out).
// The sample rate of a track, as its first sealed segment says.
inline double trackRate(const std::filesystem::path& audio, const std::string& track) {
  return AudioFileReader::system().open(sealedSegments(audio, track).front())->processingFormat().sampleRate;
}

// The host times of each track's anchor lines, in order.
inline std::map<std::string, std::vector<std::uint64_t>> anchorTimes(const std::filesystem::path& audio) {
  std::map<std::string, std::vector<std::uint64_t>> found;
  for (const auto& line : journal(audio)) {
    if (line.value("event", "") == "anchor") found[line["track"]].push_back(line["hostTime"].get<std::uint64_t>());
  }
  return found;
}

inline std::vector<std::string> journalEvents(const std::filesystem::path& audio) {
  std::vector<std::string> events;
  for (const auto& line : journal(audio)) {
    if (line.contains("event")) events.push_back(line["event"].get<std::string>());
  }
  return events;
}

// Holds whoever calls hold() (a tap's start or stop, as a sound server that takes its time)
// until released; a held thread counts as parked.
class Gate {
 public:
  void hold() {
    Parking::Scope park([this] {
      std::lock_guard lock(mutex_);
      return open_;
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class CaptureEngineTest : public ::testing::Test {
 protected:
  CaptureEngineTest() {
    folders.data = temp / "support";
    input.format = {48000, 1, false};
    // A timed, empty first buffer: the microphone starts at once and sets its anchor.
    input.firstBuffers = {FakeAudioInput::planar({{}}, kMicAnchor)};
  }
  ~CaptureEngineTest() override {
    engine.reset();
    SegmentedTrackWriter::compressionQueue().waitUntilIdle();
    Parking::waitUntilIdle();
  }

  static constexpr std::uint64_t kMicAnchor = 5'000'000;
  static constexpr std::uint64_t kSysAnchor = 5'250'000;

  std::filesystem::path sessionsRoot() const { return temp / "support" / "vorn" / "sessions"; }

  void feedMic(const std::vector<std::int16_t>& samples) {
    ASSERT_TRUE(input.deliver(FakeAudioInput::planar({floatsOf(samples)}, kMicAnchor + 1)));
  }
  // Stereo, both channels alike, so the mono mix is the samples themselves.
  void feedSys(const std::vector<std::int16_t>& samples) {
    ASSERT_TRUE(system.deliver(floatsOf(samples, 2), kSysAnchor));
  }

  // The capture category's system-log messages that begin with `event` and a space (or
  // are the event alone).
  std::vector<std::string> logged(const std::string& event) const {
    std::vector<std::string> found;
    for (const auto& text : logs.messages("capture")) {
      if (text == event || text.starts_with(event + " ")) found.push_back(text);
    }
    return found;
  }

  FakeHostClock hostClock{kMicAnchor};
  ScopedHostClock scopedHostClock{hostClock};
  TempFolder temp;
  FakeStandardFolders folders;
  ScopedStandardFolders scopedFolders{folders};
  std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
  ScopedPrefsDefaults scopedDefaults{defaults};
  FakeAudioInput input;
  ScopedAudioInput scopedInput{input};
  FakeSystemAudio system;
  ScopedSystemAudio scopedSystem{system};
  FakeClock clock;
  ScopedClock scopedClock{clock};
  FakeLocale locale{"en_US"};
  ScopedLocale scopedLocale{locale};
  LogCapture logs;
  std::unique_ptr<RealCaptureEngine> engine = std::make_unique<RealCaptureEngine>();
};

}  // namespace vorn::testing
