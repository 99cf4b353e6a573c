/*
 * Cuts spans of milliseconds out of audio files and checks the resulting WAV files sample by
 * sample. The sources hold a ramp whose value gives away the frame it came from, so a cut that
 * begins a frame early or late, or swaps channels, shows as a wrong number. Most cases write a
 * source into a temporary folder, run the clipper, and read the clip back as 16-bit samples to
 * compare with the ramp. The failure cases check instead that no output file remains. Fakes for
 * reading and writing are installed for a single test and stand in for damaged files and failing
 * writes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Audio/AudioClipper.hpp"
#include "Audio/WavWriter.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FakeAudioFileReader.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "support/Files.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::hex;
using testing::TempFolder;

// Frame i of the ramp: channel 0 climbs through every 16-bit value, channel 1 falls.
std::int16_t ramp(std::int64_t frame, int channel) {
  // The product is cut to 16 bits before it is read as signed, so it wraps: frame 48000 gives
  // 144000, which leaves 12928. As 3 is odd, the values repeat only after 65536 frames, and a
  // shorter shift cannot go unnoticed.
  const auto up = static_cast<std::int16_t>(static_cast<std::uint16_t>(frame * 3));
  // Minus one minus the value stays within 16 bits even at the ends: -32768 becomes 32767. Plain
  // negation would not fit there.
  return channel == 0 ? up : static_cast<std::int16_t>(-1 - up);
}

// The samples are interleaved, so the result holds frames × channels values, and frame i of
// channel c is at i * channels + c.
std::vector<std::int16_t> rampSamples(std::int64_t frames, int channels) {
  std::vector<std::int16_t> samples;
  for (std::int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) samples.push_back(ramp(i, c));
  return samples;
}

// Dividing by 32768 is exact in a float for a 16-bit value, so the lossless sources lose nothing
// here and can later be compared bit for bit.
std::vector<float> asFloats(const std::vector<std::int16_t>& samples) {
  std::vector<float> out;
  for (std::int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  return out;
}

// Every frame of a file as the reader hands it out, turned back into 16-bit samples.
std::vector<std::int16_t> decode16(const fs::path& file) {
  auto input = AudioFileReader::system().open(file);
  const int channels = input->processingFormat().channelCount;
  std::vector<float> buffer(static_cast<std::size_t>(4096 * channels));
  std::vector<std::int16_t> out;
  // The reader counts in frames and the buffer in samples, hence the factor of channels in the
  // inner loop. A short read is taken as it is; only a count of zero or less ends the loop.
  for (std::int64_t n; (n = input->read(buffer.data(), 4096)) > 0;)
    for (std::int64_t i = 0; i < n * channels; ++i) out.push_back(WavWriter::sampleFromFloat(buffer[i]));
  return out;
}

// A 48 kHz ramp of `seconds` in `channels`, as a 16-bit WAV.
fs::path wavRamp(const TempFolder& folder, const std::string& name, int seconds, int channels = 1, int rate = 48000) {
  testing::writeWav16(folder / name, rate, channels, rampSamples(std::int64_t{rate} * seconds, channels));
  return folder / name;
}

TEST(AudioClipper, CutsTheSameFramesFromWavFlacAndM4A) {
  TempFolder folder;
  const auto source = rampSamples(4 * 48000, 2);
  testing::writeWav16(folder / "ramp.wav", 48000, 2, source);
  testing::writeFlac(folder / "ramp.flac", 48000, 2, asFloats(source));
  testing::writeM4A(folder / "ramp.m4a", 48000, 2, asFloats(source));

  for (const char* name : {"ramp.wav", "ramp.flac", "ramp.m4a"}) {
    SCOPED_TRACE(name);
    const fs::path clip = folder / (std::string(name) + ".clip.wav");
    // At 48 kHz, 1000 to 3000 ms is frames 48000 up to 144000, which makes 96000 frames and, in
    // stereo, 192000 samples.
    ASSERT_TRUE(AudioClipper::clip(folder / name, 1000, 3000, clip));
    auto read = AudioFileReader::system().open(clip);
    EXPECT_EQ(read->processingFormat(), (AudioProcessingFormat{48000, 2}));
    ASSERT_EQ(read->length(), 96000);
    const auto got = decode16(clip);
    // Lossless sources come back bit-exact; AAC is compared with its own decoding from
    // the start, which the clip must match frame for frame.
    const auto expected = std::string(name) == "ramp.m4a" ? decode16(folder / name) : source;
    // The AAC clip may differ by one 16-bit step from the decoding of the whole file; WAV and FLAC
    // must not differ at all.
    const int tolerance = std::string(name) == "ramp.m4a" ? 1 : 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The clip's first sample belongs to source frame 48000, which in interleaved stereo is
      // index 96000.
      ASSERT_NEAR(got[i], expected[48000 * 2 + i], tolerance) << "sample " << i;
    }
  }
}

TEST(AudioClipper, WritesPinnedHeadersThatOtherReadersAccept) {
  struct Row {
    int rate;
    int channels;
    std::string header;
  };
  const std::vector<Row> rows = {
      {16000, 1,
       "52 49 46 46 24 7D 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 01 00 80 3E 00 00 00 7D 00 00 "
       "02 00 10 00 64 61 74 61 00 7D 00 00"},
      {44100, 2,
       "52 49 46 46 34 B1 02 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 02 00 44 AC 00 00 10 B1 02 00 "
       "04 00 10 00 64 61 74 61 10 B1 02 00"},
  };
  TempFolder folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    const fs::path source = wavRamp(folder, "src" + std::to_string(row.rate) + ".wav", 3, row.channels, row.rate);
    const fs::path clip = folder / ("clip" + std::to_string(row.rate) + ".wav");
    // One second is cut from the middle of three, so the sizes in the header must be those of the
    // clip and not of its source.
    ASSERT_TRUE(AudioClipper::clip(source, 1000, 2000, clip));
    const std::string bytes = testing::readFile(clip);
    EXPECT_EQ(hex(bytes.substr(0, 44)), row.header);
    // Two bytes a sample after 44 of header: 32044 bytes for the first row and 176444 for the
    // second.
    EXPECT_EQ(bytes.size(), 44u + static_cast<std::size_t>(row.rate * row.channels * 2));

    // Python's wave module: the format and the first frame, the ramp at one second.
    const std::string script = "import wave,struct,sys; w=wave.open(sys.argv[1]); "
                               "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), "
                               "struct.unpack('<h', w.readframes(1)[:2])[0])";
    // The script contains single quotes, so the shell gets it in double quotes. Standard error is
    // joined to the output so that the shell's complaint about a missing python3 can be read
    // below.
    FILE* pipe = ::popen(("python3 -c \"" + script + "\" '" + clip.string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    std::string said = std::fgets(line, sizeof line, pipe) ? line : "";
    const int status = ::pclose(pipe);
    // Both signs are needed to skip: a failing script alone is a failed test. The header bytes of
    // this row have been compared by now, even where Python is missing.
    if (status != 0 && said.find("not found") != std::string::npos) GTEST_SKIP() << "python3 is not installed";
    // For the first row this is "1 2 16000 16000 -17536": frame 16000 of the ramp is 48000, which
    // reads as -17536 in signed 16 bits.
    EXPECT_EQ(said, std::to_string(row.channels) + " 2 " + std::to_string(row.rate) + " " + std::to_string(row.rate) +
                        " " + std::to_string(ramp(row.rate, 0)) + "\n");
  }
}

TEST(AudioClipper, SpansLandOnTheFramesTheirMillisecondsName) {
  struct Row {
    const char* name;
    std::int64_t startMs, endMs;
    bool written;
    // Counted at the source's rate and cut to its length: 3000 to 5000 ms of 4 s begins at 144000
    // and has 48000 frames left. The uneven row pins 48047, one below 1001 × 48 = 48048, so a
    // change in how milliseconds are rounded shows here.
    std::int64_t firstFrame, frames;
  };
  // A 4-second 48 kHz ramp.
  const std::vector<Row> rows = {
      {"inside", 1000, 3000, true, 48000, 96000},
      {"past the end", 3000, 5000, true, 144000, 48000},
      {"empty", 2000, 2000, false, 0, 0},
      {"reversed", 2000, 1000, false, 0, 0},
      {"at the end", 4000, 5000, false, 0, 0},
      {"after the end", 5000, 6000, false, 0, 0},
      {"negative start", -1000, 1000, true, 0, 48000},
      {"wholly before the start", -3000, -1000, false, 0, 0},
      {"uneven milliseconds", 1001, 1002, true, 48047, 48},
      // Times from another process: a difference that leaves 64 bits is no span.
      {"end at the lowest time", 1000, INT64_MIN, false, 0, 0},
      {"both ends at the extremes, reversed", INT64_MAX, INT64_MIN, false, 0, 0},
      {"the whole time line", INT64_MIN, INT64_MAX, true, 0, 192000},
      {"start at the highest time", INT64_MAX, INT64_MAX, false, 0, 0},
  };
  TempFolder folder;
  const fs::path source = wavRamp(folder, "ramp.wav", 4);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path clip = folder / (std::string(row.name) + ".wav");
    ASSERT_EQ(AudioClipper::clip(source, row.startMs, row.endMs, clip), row.written);
    // The result and the disk must agree: a span without frames returns false and leaves no empty
    // WAV behind.
    ASSERT_EQ(fs::exists(clip), row.written);
    if (!row.written) continue;
    const auto got = decode16(clip);
    ASSERT_EQ(static_cast<std::int64_t>(got.size()), row.frames);
    for (std::int64_t i = 0; i < row.frames; ++i) ASSERT_EQ(got[i], ramp(row.firstFrame + i, 0)) << i;
  }

  // A span shorter than one frame, at 500 frames a second.
  const fs::path slow = wavRamp(folder, "slow.wav", 4, 1, 500);
  // One millisecond is half a frame at this rate, so a span that is not empty in time can still be
  // empty in frames.
  EXPECT_FALSE(AudioClipper::clip(slow, 0, 1, folder / "sub-frame.wav"));
  EXPECT_FALSE(fs::exists(folder / "sub-frame.wav"));
}

// Unlike a single cut, joining succeeds with nothing to write. Overlapping spans are not merged,
// so the shared second is written twice. The row of equal starts needs a stable order: with its
// spans swapped, the pieces would begin at 48000, 96000, 48000.
TEST(AudioClipper, JoinsSpansInOrderOfTheirStart) {
  struct Row {
    const char* name;
    std::vector<AudioSpan> spans;
    std::vector<std::int64_t> firstFrames;  // of each one-second piece written
  };
  const std::vector<Row> rows = {
      {"no spans", {}, {}},
      {"out of order", {{5000, 6000}, {1000, 2000}}, {48000, 240000}},
      {"overlapping", {{0, 2000}, {1000, 3000}}, {0, 48000, 48000, 96000}},
      {"equal starts keep their order", {{1000, 2000}, {1000, 3000}}, {48000, 48000, 96000}},
      {"empty and outside spans passed over", {{9000, 9500}, {3000, 3000}, {-2000, 1000}}, {0}},
  };
  TempFolder folder;
  const fs::path source = wavRamp(folder, "ramp.wav", 8);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path joined = folder / (std::string(row.name) + ".wav");
    ASSERT_TRUE(AudioClipper::clipSegments(source, row.spans, joined));
    const auto got = decode16(joined);
    // The length is checked first, so a span that should have been passed over cannot hide behind
    // correct pieces, and the indexing below stays in range.
    ASSERT_EQ(got.size(), row.firstFrames.size() * 48000);
    for (std::size_t piece = 0; piece < row.firstFrames.size(); ++piece)
      for (std::int64_t i = 0; i < 48000; ++i)
        ASSERT_EQ(got[piece * 48000 + i], ramp(row.firstFrames[piece] + i, 0)) << "piece " << piece << " frame " << i;
  }
  EXPECT_EQ(testing::readFile(folder / "no spans.wav").size(), 44u);
}

TEST(AudioClipper, SourcesThatAreNoUsableAudioThrowAndWriteNothing) {
  TempFolder folder;
  const fs::path wav = wavRamp(folder, "ramp.wav", 2);
  // Twenty bytes end inside the 44-byte header, before the samples begin.
  testing::writeFile(folder / "cut-header.wav", testing::readFile(wav).substr(0, 20));
  testing::writeM4A(folder / "ramp.m4a", 48000, 1, asFloats(rampSamples(2 * 48000, 1)));
  const std::string m4a = testing::readFile(folder / "ramp.m4a");
  testing::writeFile(folder / "cut.m4a", m4a.substr(0, m4a.size() / 2));
  testing::writeFile(folder / "empty.wav", "");
  testing::writeFile(folder / "notes.wav", "these are notes, not audio; nothing here can be decoded as sound");
  folder.folder("folder.wav");

  for (const char* name : {"cut-header.wav", "cut.m4a", "empty.wav", "notes.wav", "folder.wav", "missing.wav"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(AudioClipper::clip(folder / name, 0, 1000, folder / "out.wav"), std::exception);
    EXPECT_THROW(AudioClipper::clipSegments(folder / name, {{0, 1000}}, folder / "out.wav"), std::exception);
    // Checked after both calls, as they share one output path; a file left by either is caught
    // under the name of its source.
    EXPECT_FALSE(fs::exists(folder / "out.wav"));
  }
}

TEST(AudioClipper, AFailedReadOrWriteLeavesNoFileBehind) {
  TempFolder folder;
  FakeAudioFileReader reader;
  // 2 s at 8 kHz whose frames past 1.5 s cannot be decoded.
  reader.put(folder / "damaged.wav", {{8000, 1}, std::vector<float>(16000, 0.25f), 12000});
  ScopedAudioFileReader scopedReader(reader);
  // The span is frames 8000 to 16000 and decoding fails at 12000, so the error comes in the middle
  // of the cut and not when the source is opened.
  EXPECT_THROW(AudioClipper::clip(folder / "damaged.wav", 1000, 2000, folder / "a.wav"), AudioFileError);
  // The first span is written before the second one fails.
  EXPECT_THROW(AudioClipper::clipSegments(folder / "damaged.wav", {{0, 1000}, {1000, 2000}}, folder / "b.wav"),
               AudioFileError);
  // The same source yields its first second, frames 0 to 8000, so the two errors above come from
  // the damaged stretch alone.
  ASSERT_TRUE(AudioClipper::clip(folder / "damaged.wav", 0, 1000, folder / "c.wav"));
  EXPECT_FALSE(fs::exists(folder / "a.wav"));
  EXPECT_FALSE(fs::exists(folder / "b.wav"));
  EXPECT_EQ(testing::readFile(folder / "c.wav").size(), 44u + 16000u);

  FaultyFileIO io;
  io.failWriteAt = 2;  // the header goes, the first samples do not
  ScopedFileIO scopedIO(io);
  // This span was cut without error above, which leaves the failing write as the cause.
  EXPECT_THROW(AudioClipper::clip(folder / "damaged.wav", 0, 1000, folder / "d.wav"), std::filesystem::filesystem_error);
  EXPECT_FALSE(fs::exists(folder / "d.wav"));
}

TEST(AudioClipper, AsynchronousFormsGiveTheResultOrTheError) {
  TempFolder folder;
  const fs::path source = wavRamp(folder, "ramp.wav", 2);
  Task<bool> cut = AudioClipper::clipAsync(source, 0, 500, folder / "a.wav");
  Task<bool> outside = AudioClipper::clipAsync(source, 5000, 6000, folder / "b.wav");
  Task<bool> joined = AudioClipper::clipSegmentsAsync(source, {{0, 250}, {1000, 1250}}, folder / "c.wav");
  // There are no spans to read, yet the missing source must still be an error. It has to come out
  // of value(): thrown by this call, it would end the test.
  Task<bool> failed = AudioClipper::clipSegmentsAsync(folder / "missing.wav", {}, folder / "d.wav");
  EXPECT_TRUE(cut.value());
  EXPECT_FALSE(outside.value());
  EXPECT_TRUE(joined.value());
  EXPECT_THROW(failed.value(), AudioFileError);
  EXPECT_EQ(decode16(folder / "a.wav").size(), 24000u);
  // Two pieces of 250 ms, 12000 frames each, add up to the same length as the single half second.
  EXPECT_EQ(decode16(folder / "c.wav").size(), 24000u);
  EXPECT_FALSE(fs::exists(folder / "b.wav"));
  EXPECT_FALSE(fs::exists(folder / "d.wav"));
}

}  // namespace
}  // namespace vorn
