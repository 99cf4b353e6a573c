/*
 * Checks how an audio file becomes a strip of at most 240 peaks and how that strip is kept in a
 * waveform.peaks file beside the audio. computePeaks() decodes, takes the peak of each bucket and
 * scales the result; extractPeaks() first asks the sidecar and computes and writes only when that
 * gives no answer. A sidecar answers only for the source size and modification time stored in it.
 * The tests therefore plant peaks that the audio could not produce, to tell a stored answer from a
 * computed one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "Audio/Waveform.hpp"
#include "Stores/PlaybackStore.hpp"
#include "support/Files.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A mono 8 kHz WAV whose sample i is values(i) / 32768, so the decoder hands the values
// over unchanged and sample counts are exact.
template <class F>
fs::path wav(const TempFolder& temp, const std::string& name, std::size_t count, F values) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = values(i);
  testing::writeWav16(temp / name, 8000, 1, samples);
  return temp / name;
}

// Expected peaks go through the real scaling, so the bucket test is about bucketing alone; the
// scaling has its own test with worked values.
std::vector<float> expectedNormalized(std::vector<float> peaks) { return Waveform::normalized(std::move(peaks)); }

TEST(WaveformPeaks, BucketsFollowTheLengthAtEightKilohertz) {
  TempFolder temp;
  // Sample i is i + 1 (rising), so every bucket's peak is its last sample.
  auto rising = [](std::size_t i) { return static_cast<std::int16_t>(i + 1); };
  // The bucket is the sample count divided by 240, rounded down but at least 1: 1000 / 240 gives
  // 4, and 240 buckets of 4 cover 960 samples, leaving 40 out. Below 240 samples there are fewer
  // buckets instead of padded ones.
  struct Row {
    const char* name;
    std::size_t samples;
    std::size_t expectedCount;
    std::size_t bucket;
  } rows[] = {
      {"exactly 480 samples: two a bucket", 480, 240, 2},
      {"400 samples: one a bucket, the last 160 never read", 400, 240, 1},
      {"10 ms: 80 single-sample buckets", 80, 80, 1},
      {"a bucket of 4 with a partial bucket left over", 1000, 240, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The first eight characters differ from row to row, so each row gets its own file.
    const fs::path file = wav(temp, std::string(row.name).substr(0, 8) + ".wav", row.samples, rising);
    std::vector<float> raw;
    for (std::size_t b = 0; b < row.expectedCount; ++b) {
      // Bucket b ends at sample (b + 1) * bucket - 1, whose value is one more than its index: with
      // a bucket of 4, b = 2 ends at 12 / 32768.
      raw.push_back(static_cast<float>(std::min((b + 1) * row.bucket, row.samples)) / 32768.0f);
    }
    EXPECT_EQ(PlaybackStore::computePeaks(file), expectedNormalized(raw));
  }
}

TEST(WaveformPeaks, SilenceAndUnreadableFiles) {
  TempFolder temp;
  const fs::path silent = wav(temp, "silent/a.wav", 240, [](std::size_t) { return std::int16_t{0}; });
  // Silence is a real answer: 240 zeros, stored like other peaks. The files below give no peaks,
  // and no sidecar may record that.
  EXPECT_EQ(PlaybackStore::extractPeaks(silent), std::vector<float>(240, 0.0f));
  EXPECT_TRUE(fs::exists(temp / "silent" / "waveform.peaks"));

  const fs::path empty = wav(temp, "empty/a.wav", 0, [](std::size_t) { return std::int16_t{0}; });
  testing::writeFile(temp / "garbage" / "a.m4a", "not audio at all");
  // Each file has a folder of its own, since a sidecar left by one would hide whether another
  // wrote its own.
  for (const fs::path& file : {empty, temp / "garbage" / "a.m4a", temp / "missing" / "a.wav"}) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(PlaybackStore::extractPeaks(file).empty());
    EXPECT_FALSE(fs::exists(file.parent_path() / "waveform.peaks"));
  }
}

// Peaks are divided by a high percentile instead of the maximum, so a few loud spikes do not
// flatten the rest. 98 % of 240 is 235.2, hence index 235; the four larger peaks would exceed 1
// and are cut to 1.
TEST(WaveformPeaks, ReferenceIsTheNinetyEighthPercentile) {
  std::vector<float> peaks;
  for (int i = 0; i < 240; ++i) peaks.push_back(0.001f * static_cast<float>(i + 1));
  const std::vector<float> scaled = Waveform::normalized(peaks);
  // Sorted ascending already: index 235 (the 236th smallest) is the reference.
  EXPECT_EQ(scaled[235], 1.0f);
  for (int i = 236; i < 240; ++i) EXPECT_EQ(scaled[i], 1.0f) << i;
  EXPECT_EQ(scaled[0], peaks[0] / peaks[235]);

  // Few entries: the largest is the reference; a lone quiet entry stays below the floor.
  EXPECT_EQ(Waveform::normalized({0.2f, 0.4f}), (std::vector<float>{0.5f, 1.0f}));
  // The reference is never below 0.0001, so this peak becomes 0.5 and near silence is not blown up
  // to full height.
  EXPECT_EQ(Waveform::normalized({0.00005f}), (std::vector<float>{0.00005f / 0.0001f}));
  EXPECT_EQ(Waveform::normalized({0.3f}), (std::vector<float>{1.0f}));
}

TEST(WaveformPeaks, RealListeningFileGivesAFullStrip) {
  TempFolder temp;
  std::vector<float> tone(48000 * 2 * 2);
  // Two seconds of interleaved stereo: i counts frames, and both channels carry the same sample.
  for (std::size_t i = 0; i < tone.size() / 2; ++i) {
    const float s = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
    tone[2 * i] = tone[2 * i + 1] = s;
  }
  testing::writeM4A(temp / "playback.m4a", 48000, 2, tone);
  const std::vector<float> peaks = PlaybackStore::extractPeaks(temp / "playback.m4a");
  ASSERT_EQ(peaks.size(), 240u);
  // An encoded file does not give back exact samples, so only the count and the range are checked.
  for (float p : peaks) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
  EXPECT_EQ(WaveformSidecar::read(temp / "playback.m4a"), peaks);
}

// Offers one decodable file and a view of its sidecar. temp must stay declared before audio, whose
// initializer writes into that folder. The 2400 samples make 240 buckets of 10.
class WaveformSidecarTest : public ::testing::Test {
 protected:
  fs::path sidecar() const { return temp / "waveform.peaks"; }
  // parse() throws on malformed text, so this is for use once a valid sidecar is in place.
  nlohmann::json stored() const { return nlohmann::json::parse(testing::readFile(sidecar())); }

  TempFolder temp;
  const fs::path audio = wav(temp, "playback.wav", 2400, [](std::size_t i) {
    return static_cast<std::int16_t>((i * 37) % 3000);
  });
};

TEST_F(WaveformSidecarTest, WritesCompactVersionOneAndReadsTheSameFloats) {
  // One third and 1e-7 have no short exact decimal form; they come back equal only if enough
  // digits are written.
  const std::vector<float> peaks{0.1f, 1.0f / 3.0f, 0.0f, 1.0f, 0.7f, 1e-7f};
  WaveformSidecar::write(peaks, audio);
  const std::string bytes = testing::readFile(sidecar());
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  EXPECT_EQ(bytes.find(": "), std::string::npos);
  const auto print = WaveformSidecar::fingerprint(audio);
  ASSERT_TRUE(print);
  const nlohmann::json json = stored();
  EXPECT_EQ(json["version"], 1);
  EXPECT_EQ(json["sourceSize"], print->size);
  EXPECT_EQ(json["sourceMtimeMs"], print->mtimeMs);
  EXPECT_EQ(print->size, fs::file_size(audio));
  EXPECT_EQ(WaveformSidecar::read(audio), peaks);

  // Nothing is written for an empty list or a peak JSON cannot carry.
  fs::remove(sidecar());
  WaveformSidecar::write({}, audio);
  // JSON has no NaN, and one such peak refuses the whole list, the valid 0.5 included.
  WaveformSidecar::write({0.5f, std::nanf("")}, audio);
  EXPECT_FALSE(fs::exists(sidecar()));
}

TEST_F(WaveformSidecarTest, AnUnchangedFileIsAnsweredFromTheSidecar) {
  // Peaks no decoder would produce prove that nothing was decoded.
  WaveformSidecar::write({0.25f, 0.5f}, audio);
  // Decoding this audio would give 240 peaks, not two.
  EXPECT_EQ(PlaybackStore::extractPeaks(audio), (std::vector<float>{0.25f, 0.5f}));
}

// Each row spoils the sidecar in one way. Those that start from a valid one store the lone peak
// 0.25, which would show up in the result if the sidecar were still believed.
TEST_F(WaveformSidecarTest, UntrustedSidecarsAreRecomputedAndReplaced) {
  const std::vector<float> computed = PlaybackStore::computePeaks(audio);
  ASSERT_EQ(computed.size(), 240u);
  struct Row {
    const char* name;
    std::function<void()> prepare;
  } rows[] = {
      {"file touched", [&] {
         WaveformSidecar::write({0.25f}, audio);
         // Touched after the write, so the stored time is 3 s behind while size and content stay
         // the same.
         fs::last_write_time(audio, fs::last_write_time(audio) + std::chrono::seconds(3));
       }},
      {"version 2", [&] {
         WaveformSidecar::write({0.25f}, audio);
         auto json = stored();
         json["version"] = 2;
         testing::writeFile(sidecar(), json.dump());
       }},
      {"negative sourceSize", [&] {
         WaveformSidecar::write({0.25f}, audio);
         auto json = stored();
         json["sourceSize"] = -1;
         testing::writeFile(sidecar(), json.dump());
       }},
      {"string for a number", [&] {
         WaveformSidecar::write({0.25f}, audio);
         auto json = stored();
         // The digits are right and only the type is wrong, so a reader that converts strings
         // would accept it.
         json["sourceMtimeMs"] = std::to_string(json["sourceMtimeMs"].get<std::int64_t>());
         testing::writeFile(sidecar(), json.dump());
       }},
      {"empty peaks", [&] {
         WaveformSidecar::write({0.25f}, audio);
         auto json = stored();
         json["peaks"] = nlohmann::json::array();
         testing::writeFile(sidecar(), json.dump());
       }},
      {"missing key", [&] {
         WaveformSidecar::write({0.25f}, audio);
         auto json = stored();
         json.erase("version");
         testing::writeFile(sidecar(), json.dump());
       }},
      {"not JSON", [&] { testing::writeFile(sidecar(), "{\"version\": 1,"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    EXPECT_EQ(PlaybackStore::extractPeaks(audio), computed);
    // Taken anew for each row, since the first one changes the file's modification time.
    const auto print = WaveformSidecar::fingerprint(audio);
    const nlohmann::json json = stored();
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["sourceSize"], print->size);
    EXPECT_EQ(json["sourceMtimeMs"], print->mtimeMs);
    EXPECT_EQ(WaveformSidecar::read(audio), computed);
  }
}

// The sidecar's name does not depend on the audio file, so a folder holds one at a time. The 2400
// and 800 samples give files of different size, so the fingerprints differ even if both were
// written in the same instant.
TEST_F(WaveformSidecarTest, TwoFilesOfOneFolderReplaceEachOther) {
  const fs::path other = wav(temp, "other.wav", 800, [](std::size_t i) { return static_cast<std::int16_t>(i); });
  const auto first = PlaybackStore::extractPeaks(audio);
  const auto second = PlaybackStore::extractPeaks(other);
  EXPECT_FALSE(WaveformSidecar::read(audio));
  EXPECT_EQ(WaveformSidecar::read(other), second);
  // Computed again, because the sidecar now describes the other file; this in turn displaces the
  // other's peaks.
  EXPECT_EQ(PlaybackStore::extractPeaks(audio), first);
  EXPECT_FALSE(WaveformSidecar::read(other));
}

TEST_F(WaveformSidecarTest, ASidecarThatCannotBeWrittenStillGivesPeaks) {
  // A folder standing where the sidecar goes refuses it whoever runs the test, root
  // included (who would write into a read-only folder anyway).
  fs::create_directories(sidecar() / "in-the-way");
  // Writing the sidecar is a convenience: its failure must not cost the caller the peaks.
  EXPECT_EQ(PlaybackStore::extractPeaks(audio).size(), 240u);
  EXPECT_FALSE(fs::is_regular_file(sidecar()));
  std::size_t files = 0;
  // Counts regular files directly in the folder, so the blocking folder itself does not add to the
  // sum.
  for (const auto& entry : fs::directory_iterator(temp.path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "only the audio file: no temporary file is left behind";
}

}  // namespace
}  // namespace vorn
