// One contract for the system's player and the simulated one, so the fake that the store
// tests stand on cannot drift from what the real player does. Nothing here plays: the
// system's player needs no sound server until asked to play.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>

#include "Platform/AudioPlayer.hpp"
#include "Platform/Fake/FakeAudioPlayer.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// The completions of a player's seeks, in the order they came, from whichever thread.
class Completions {
 public:
  AudioPlayer::SeekCompletion record() {
    return [this](bool finished) {
      std::lock_guard lock(mutex_);
      seen_.push_back(finished);
      changed_.notify_all();
    };
  }
  // The completions once there are `count` of them (what there is after a guard).
  std::vector<bool> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> seen_;
};

enum class Kind { simulated, system };

const char* nameOf(Kind kind) { return kind == Kind::simulated ? "Simulated" : "System"; }

// GoogleTest prints a parameter by its name, as the tests are named.
void PrintTo(Kind kind, std::ostream* os) { *os << nameOf(kind); }

class AudioPlayerContract : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    std::vector<float> samples(48000 * 2 * 4, 0.25f);
    testing::writeM4A(file, 48000, 2, samples);
  }
  std::unique_ptr<AudioPlayer> open(const fs::path& path) {
    return GetParam() == Kind::simulated ? fake.open(path) : AudioPlayerFactory::system().open(path);
  }
  // Lets pending seeks land: the simulated player holds them until told.
  void land() {
    if (GetParam() == Kind::simulated) fake.last()->releaseSeeks();
  }

  testing::TempFolder temp;
  fs::path file = temp / "playback.m4a";
  FakeClock clock;
  ScopedClock scopedClock{clock};
  FakeAudioPlayerFactory fake;
};

TEST_P(AudioPlayerContract, OpensAudioOnlyPausedAtTheStart) {
  std::ofstream(temp / "text.m4a") << "not audio";
  EXPECT_EQ(open(temp / "missing.m4a"), nullptr);
  EXPECT_EQ(open(temp / "text.m4a"), nullptr);
  auto player = open(file);
  ASSERT_TRUE(player);
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
  EXPECT_EQ(player->currentTime(), 0.0);
  player->pause();
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
}

TEST_P(AudioPlayerContract, SeeksLandExactlyAndAnOvertakenOneSaysSo) {
  auto player = open(file);
  ASSERT_TRUE(player);
  Completions completions;
  player->seek(1500, completions.record());
  player->seek(2500, completions.record());
  land();
  const std::vector<bool> first = completions.wait(2);
  ASSERT_EQ(first.size(), 2u);
  // The first may have landed before the second came; the last always lands.
  EXPECT_TRUE(first.back());
  EXPECT_EQ(player->currentTime(), 2.5);

  player->seek(60000, completions.record());
  land();
  EXPECT_EQ(completions.wait(3).back(), true);
  EXPECT_EQ(player->currentTime(), 4.0);
  player->seek(-5, completions.record());
  land();
  EXPECT_EQ(completions.wait(4).back(), true);
  EXPECT_EQ(player->currentTime(), 0.0);
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
}

TEST_P(AudioPlayerContract, AClosedPlayerDoesNothing) {
  auto player = open(file);
  ASSERT_TRUE(player);
  player->close();
  Completions completions;
  player->seek(1000, completions.record());
  EXPECT_EQ(completions.wait(1), (std::vector<bool>{false}));
  player->play(1.0f);
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
  player->close();
}

INSTANTIATE_TEST_SUITE_P(Players, AudioPlayerContract, ::testing::Values(Kind::simulated, Kind::system),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

}  // namespace
}  // namespace vorn
