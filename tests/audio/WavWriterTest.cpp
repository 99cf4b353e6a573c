/*
 * Writes WAV files to a temporary folder and checks them byte by byte, by size, or by reading them
 * back through the system audio reader. The header goes out on construction and its sizes are
 * updated by each write, so several tests inspect the file while the writer is still open. Counts
 * passed to the writer are in frames, one sample per channel, not in single samples. The last test
 * swaps in a file layer that fails on demand, to show that a refused or failed write leaves the
 * earlier file intact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Audio/WavWriter.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::hex;
using testing::readFile;
using testing::TempFolder;

TEST(WavWriter, WritesAPinnedHeaderWithSizesPatchedAfterEverySpan) {
  TempFolder folder;
  WavWriter writer(folder / "a.wav", 48000, 2);
  EXPECT_EQ(hex(readFile(folder / "a.wav")),
            "52 49 46 46 24 00 00 00 57 41 56 45 66 6D 74 20 10 00 00 00 01 00 02 00 80 BB 00 00 00 EE 02 00 "
            "04 00 10 00 64 61 74 61 00 00 00 00");
  // The values show sign and low-byte-first order: 256 is stored as 00 01 and -32768 as 00 80.
  const std::int16_t frames[] = {1, -1, 256, -32768};
  writer.write(frames, 2);
  // Already a complete file: RIFF size 44, data size 8.
  std::string bytes = readFile(folder / "a.wav");
  EXPECT_EQ(hex(bytes.substr(4, 4)), "2C 00 00 00");
  EXPECT_EQ(hex(bytes.substr(40)), "08 00 00 00 01 00 FF FF 00 01 00 80");
  writer.close();
  EXPECT_THROW(writer.write(frames, 1), std::logic_error);
}

TEST(WavWriter, UsesTheExtensibleFormatAboveTwoChannels) {
  TempFolder folder;
  WavWriter writer(folder / "six.wav", 44100, 6);
  std::vector<std::int16_t> frames(6 * 10, 5);
  writer.write(frames.data(), 10);
  std::string bytes = readFile(folder / "six.wav");
  // The larger format chunk adds 24 bytes to the plain 44-byte header; 10 frames of 6 samples at 2
  // bytes make 120.
  ASSERT_EQ(bytes.size(), 68u + 120u);
  EXPECT_EQ(hex(bytes.substr(16, 8)), "28 00 00 00 FE FF 06 00");  // fmt size 40, extensible, 6 channels
  EXPECT_EQ(hex(bytes.substr(36, 8)), "16 00 10 00 3F 00 00 00");  // extension 22, 16 valid bits, 6 speakers
  EXPECT_EQ(hex(bytes.substr(44, 16)), "01 00 00 00 00 00 10 00 80 00 00 AA 00 38 9B 71");
  EXPECT_EQ(hex(bytes.substr(60, 8)), "64 61 74 61 78 00 00 00");
  auto reader = AudioFileReader::system().open(folder / "six.wav");
  EXPECT_EQ(reader->processingFormat(), (AudioProcessingFormat{44100, 6}));
  EXPECT_EQ(reader->length(), 10);
}

TEST(WavWriter, SixteenBitSourcesComeBackBitExact) {
  struct Row {
    float value;
    std::int16_t sample;
  };
  // Values are scaled by 32768, rounded and clamped, so 1.0 gives 32768 and is held at 32767. NaN
  // needs its own case because converting it to an integer is undefined.
  for (Row row : {Row{0.0f, 0}, Row{1.0f, 32767}, Row{-1.0f, -32768}, Row{2.0f, 32767}, Row{-3.0f, -32768},
                  Row{0.5f, 16384}, Row{1.5f / 32768, 2}, Row{-1.5f / 32768, -2},
                  Row{std::numeric_limits<float>::quiet_NaN(), 0}}) {
    EXPECT_EQ(WavWriter::sampleFromFloat(row.value), row.sample) << row.value;
  }
  TempFolder folder;
  std::vector<float> ramp;
  // Dividing by a power of two is exact in float, which is what allows the plain equality check
  // after the round trip.
  for (int v = -32768; v <= 32767; v += 7) ramp.push_back(static_cast<float>(v) / 32768.0f);
  {
    // The inner scope destroys the writer before the file is opened for reading.
    WavWriter writer(folder / "ramp.wav", 16000, 1);
    writer.writeFloats(ramp.data(), static_cast<std::int64_t>(ramp.size()));
  }
  auto reader = AudioFileReader::system().open(folder / "ramp.wav");
  std::vector<float> back(ramp.size());
  ASSERT_EQ(reader->read(back.data(), static_cast<std::int64_t>(back.size())), static_cast<std::int64_t>(ramp.size()));
  EXPECT_EQ(back, ramp);
}

TEST(WavWriter, RefusesToPassFourGibibytesAndCutsBackAFailedWrite) {
  TempFolder folder;
  WavWriter writer(folder / "big.wav", 48000, 2);
  const std::int16_t frame[2] = {1, 2};
  // Checked before a sample is read: the frame count alone is over the limit.
  EXPECT_THROW(writer.write(frame, (std::int64_t{1} << 30)), WavWriter::TooLarge);
  EXPECT_EQ(fs::file_size(folder / "big.wav"), 44u);

  FaultyFileIO io;
  ScopedFileIO scoped(io);
  // Built after the guard so that its writes go through the faulty layer.
  WavWriter faulty(folder / "full.wav", 48000, 2);
  io.failWriteAt = 2;  // the first write after the header
  io.shortWriteBytes = 3;
  std::vector<std::int16_t> frames(200, 9);
  EXPECT_THROW(faulty.write(frames.data(), 100), fs::filesystem_error);
  EXPECT_EQ(fs::file_size(folder / "full.wav"), 44u);
  // The same writer must work again after the failure. The failed frames are not counted, so the
  // total is 100 and not 200.
  faulty.write(frames.data(), 100);
  EXPECT_EQ(fs::file_size(folder / "full.wav"), 44u + 400u);
  EXPECT_EQ(faulty.framesWritten(), 100);
  EXPECT_EQ(AudioFileReader::system().open(folder / "full.wav")->length(), 100);
  EXPECT_THROW(WavWriter(folder / "none.wav", 48000, 0), std::invalid_argument);
}

}  // namespace
}  // namespace vorn
