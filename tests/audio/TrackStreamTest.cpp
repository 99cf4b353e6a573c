// Decoding files to mono at 48 kHz, piece by piece: the samples a track hands out, across
// files and however the reading is cut, and what damaged or odd files give.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "Audio/TrackStream.hpp"
#include "AudioFixtures.hpp"
#include "Platform/Fake/FakeAudioFileReader.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using PlaybackMixdown::TrackStream;
using testing::TempFolder;

// Samples that 16-bit PCM holds exactly, different at every index.
std::vector<float> ramp(std::size_t count, int seed) {
  std::vector<float> out(count);
  // 37 and 2000 share no factor, so values repeat only after 2000 samples and a dropped, doubled
  // or swapped sample shows up as a mismatch. The remainder is taken while the index is unsigned,
  // then shifted to -1000..999; seed 1 starts at -999 / 32768.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(static_cast<int>((i * 37 + seed) % 2000) - 1000) / 32768.0f;
  return out;
}

// An empty chunk is the only end mark. A chunk shorter than the piece is accepted and does not end
// the loop.
std::vector<float> readAll(TrackStream& stream, std::int64_t piece) {
  std::vector<float> all;
  for (;;) {
    std::vector<float> chunk = stream.read(piece);
    EXPECT_LE(chunk.size(), static_cast<std::size_t>(piece));
    if (chunk.empty()) return all;
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
}

TEST(TrackStream, PlaysItsFilesInOrderAfterTheSilenceWithoutGaps) {
  TempFolder temp;
  const auto first = ramp(1000, 1), second = ramp(70000, 2);
  testing::writeSegment(temp.path() / "a.caf", first);
  // FLAC is lossless, so the join between two different codings can still be compared sample for
  // sample.
  testing::writeSegment(temp.path() / "b.caf", second, 48000, /*flac=*/true);
  std::vector<float> expected(300, 0.0f);
  expected.insert(expected.end(), first.begin(), first.end());
  expected.insert(expected.end(), second.begin(), second.end());

  // 777 lines up with neither the end of the silence at 300 nor the seam at 1300, and 192000 is
  // more than the whole 71300 samples. Each size needs a new stream because reading uses it up.
  for (std::int64_t piece : {1, 777, 192000}) {
    SCOPED_TRACE(piece);
    TrackStream stream({temp.path() / "a.caf", temp.path() / "b.caf"}, 48000, 300);
    if (piece == 1) {
      // One sample at a time would be slow over the whole stream: the start and the seam.
      for (std::size_t i = 0; i < 1400; ++i) ASSERT_EQ(stream.read(1), std::vector<float>{expected[i]}) << i;
      continue;
    }
    EXPECT_EQ(readAll(stream, piece), expected);
    // The end is lasting: a further read gives nothing again, without an error or a restart.
    EXPECT_TRUE(stream.read(10).empty());
  }
}

TEST(TrackStream, StreamsBoundedPiecesThatAddUpToTheSameSamplesHoweverRead) {
  TempFolder temp;
  // Stereo at 44.1 kHz: the mean of the channels, resampled.
  std::vector<float> interleaved;
  const auto left = testing::tone(300, 0.4, 5, 44100), right = testing::tone(1000, 0.2, 5, 44100);
  for (std::size_t i = 0; i < left.size(); ++i) {
    interleaved.push_back(left[i]);
    interleaved.push_back(right[i]);
  }
  const fs::path file = temp.path() / "call.wav";
  testing::writeWav16(file, 44100, 2, testing::toPCM16(interleaved));

  std::vector<float> streamed;
  std::size_t calls = 0;
  TrackStream::streamMono(file, 48000, [&](std::span<const float> chunk) {
    EXPECT_GT(chunk.size(), 0u);
    EXPECT_LE(chunk.size(), 65536u);
    streamed.insert(streamed.end(), chunk.begin(), chunk.end());
    ++calls;
    return true;
  });
  // Five seconds at 48 kHz are about 240000 samples; with at most 65536 in a call, that takes at
  // least four calls.
  EXPECT_GT(calls, 3u);
  EXPECT_NEAR(static_cast<double>(streamed.size()), 5 * 48000, 2);
  EXPECT_EQ(TrackStream::decodeMono(file, 48000), streamed);
  // Reads of 10007 straddle the 65536-sample chunks. Exact equality holds only if resampling
  // carries its state from piece to piece; starting afresh would change the samples at the joins.
  TrackStream stream({file}, 48000);
  EXPECT_EQ(readAll(stream, 10007), streamed);
  // Averaging with the other channel halves each tone: 0.4 becomes 0.2, and 0.2 becomes 0.1.
  EXPECT_NEAR(testing::amplitudeAt(streamed, 300, 48000, 96000), 0.2, 0.01);
  EXPECT_NEAR(testing::amplitudeAt(streamed, 1000, 48000, 96000), 0.1, 0.01);

  std::size_t untilStop = 0;
  // Returning false ends the decode: the first call gives 1 < 2 and goes on, the second gives 2 <
  // 2 and must be the last.
  TrackStream::streamMono(file, 48000, [&](std::span<const float>) { return ++untilStop < 2; });
  EXPECT_EQ(untilStop, 2u);
}

TEST(TrackStream, AOneSidedStereoCallIsHeard) {
  TempFolder temp;
  const auto right = testing::tone(440, 0.5, 2);
  std::vector<float> interleaved;
  for (float r : right) {
    interleaved.push_back(0.0f);
    interleaved.push_back(r);
  }
  const fs::path file = temp.path() / "call.wav";
  testing::writeWav16(file, 48000, 2, testing::toPCM16(interleaved));
  const auto mono = TrackStream::decodeMono(file, 48000);
  // The mean of silence and 0.5 is 0.25. Taking just the left channel would give zero.
  EXPECT_NEAR(testing::amplitudeAt(mono, 440, 0, 48000), 0.25, 0.005);
}

TEST(TrackStream, DamagedAndOddFiles) {
  TempFolder temp;
  const fs::path empty = temp.path() / "empty.caf";
  std::ofstream(empty).close();
  const fs::path noise = temp.path() / "noise.mp3";
  {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(3);
    std::ofstream out(noise, std::ios::binary);
    for (int i = 0; i < 20000; ++i) out.put(static_cast<char>(random()));
  }
  for (const fs::path& unreadable : {temp.path() / "missing.caf", empty, noise}) {
    SCOPED_TRACE(unreadable.filename().string());
    EXPECT_THROW(TrackStream::decodeMono(unreadable, 48000), AudioFileError);
    // Constructing the stream must not throw: an unreadable file is reported only when reading
    // gets past the 10 samples of silence.
    TrackStream stream({unreadable}, 48000, 10);
    EXPECT_EQ(stream.read(10).size(), 10u);  // the silence comes first
    EXPECT_THROW(stream.read(10), AudioFileError);
  }

  // A segment cut off in the middle of its data gives what is there.
  const fs::path cut = temp.path() / "cut.caf";
  const auto whole = ramp(10000, 5);
  testing::writeSegment(cut, whole);
  // 10000 samples take 20000 bytes. Removing 5001 leaves 14999, which is 7499 whole samples and
  // one odd byte that must be dropped.
  fs::resize_file(cut, fs::file_size(cut) - 5001);
  EXPECT_EQ(TrackStream::decodeMono(cut, 48000), std::vector<float>(whole.begin(), whole.begin() + 7499));

  FakeAudioFileReader fake;
  // The made-up paths below are served by the fake, so the checks on real files come first.
  // Declared after the fake, this guard is also destroyed before it.
  ScopedAudioFileReader scoped(fake);
  fake.put("/zero-rate.caf", {AudioProcessingFormat{0, 1}, std::vector<float>(1000, 0.5f), std::nullopt});
  fake.put("/damaged.caf", {AudioProcessingFormat{48000, 1}, std::vector<float>(200000, 0.25f), 100000});
  // A rate of zero, in the file or asked for, gives no samples and no error.
  EXPECT_TRUE(TrackStream::decodeMono("/zero-rate.caf", 48000).empty());
  EXPECT_TRUE(TrackStream::decodeMono("/damaged.caf", 0).empty());
  // Data that fails part-way ends the file: the pieces before it stand, no error.
  EXPECT_EQ(TrackStream::decodeMono("/damaged.caf", 48000), std::vector<float>(65536, 0.25f));
  // Neither a failed file nor an empty one stops the track: both damaged files still add their
  // first piece.
  TrackStream stream({"/damaged.caf", "/zero-rate.caf", "/damaged.caf"}, 48000);
  EXPECT_EQ(readAll(stream, 50000).size(), 2u * 65536);
}

}  // namespace
}  // namespace vorn
