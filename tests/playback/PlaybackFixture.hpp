#pragma once
// A playback store's surroundings for tests: a FakeClock in force (the main executor's
// delayed jobs, the tick among them, fall due on it), the simulated player, a recording
// log, a temporary folder for audio, and the means to run ticks and settle background work.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Platform/Fake/FakeAudioPlayer.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeSystemAudio.hpp"
#include "Stores/PlaybackStore.hpp"
#include "support/LogCapture.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

class PlaybackFixture : public ::testing::Test {
 protected:
  // Headphones: the player's events say the listening is private.
  PlaybackFixture() { systemAudio.setOutput(SystemAudioOutput{SystemAudioOutput::Port::headphones, "usb"}); }
  ~PlaybackFixture() override { settle(); }

  // A 16-bit mono WAV of `ms` milliseconds at 8 kHz (a quiet ramp).
  std::filesystem::path audioFile(const std::string& name, std::int64_t ms) const {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(ms * 8));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 1000);
    writeWav16(temp / name, 8000, 1, samples);
    return temp / name;
  }

  // A store whose commits land in `commits`.
  std::shared_ptr<PlaybackStore> makeStore(std::int64_t durationMs, std::int64_t startAtMs,
                                           std::optional<std::filesystem::path> url = std::nullopt) {
    auto store = PlaybackStore::make(durationMs, startAtMs, std::move(url));
    store->onPositionCommit = [this](std::int64_t ms) { commits.push_back(ms); };
    return store;
  }

  // Lets `count` ticks fall due.
  void tick(int count = 1) {
    for (int i = 0; i < count; ++i) {
      clock.advance(PlaybackStore::kTickInterval);
      SerialExecutor::main().drain();
    }
  }

  // Runs the main executor until the background tasks have ended and their results are in.
  void settle() {
    for (int round = 0; round < 100; ++round) {
      ASSERT_TRUE(Parking::waitUntilIdle());
      if (SerialExecutor::main().drain() == 0 && Parking::waitUntilIdle()) {
        if (SerialExecutor::main().drain() == 0) return;
      }
    }
  }

  std::vector<std::string> events() const { return log.messages("playback"); }

  TempFolder temp;
  LogCapture log;
  FakeClock clock;
  ScopedClock scopedClock{clock};
  FakeAudioPlayerFactory players;
  ScopedAudioPlayerFactory scopedPlayers{players};
  std::vector<std::int64_t> commits;
  FakeSystemAudio systemAudio;
  ScopedSystemAudio scopedSystemAudio{systemAudio};
};

}  // namespace vorn::testing
