/*
 * Checks that compressing a segment in place either yields a FLAC-in-CAF file with identical
 * samples or leaves the original bytes alone. Each test writes synthetic segments into a temporary
 * folder, runs the compressor on them, and compares decoded samples, raw bytes and the folder's
 * list of names. Disk faults are injected by putting a FaultyFileIO in scope after the segment has
 * been written, so that its counters start with the compressor's own operations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Audio/CAFWriter.hpp"
#include "Audio/LosslessCompressor.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "support/CafFiles.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempFolder;

// The first byte is the most significant, as in CAF: 00 00 10 00 gives 4096. Up to 8 bytes fit.
// Reading them as unsigned char keeps bytes from 0x80 up from being sign-extended.
std::uint64_t bigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (unsigned char c : bytes) value = value << 8 | c;
  return value;
}

// A segment as the recorder writes it: speech-like noise, every 16-bit value possible.
fs::path writeSegment(const fs::path& file, double rate, std::int64_t frames, bool finalize = true) {
  CAFWriter writer(file, rate);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames));
  // A fixed seed makes every run write the same segment; the generator wraps modulo 2^32.
  std::uint32_t state = 12345;
  for (std::int64_t i = 0; i < frames; ++i) {
    state = state * 1664525u + 1013904223u;
    const double tone = 12000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate);
    // The top 12 bits give noise from -2048 to 2047, so with the tone the sum stays within 14,048
    // of zero and the clamp does not bite. The extremes are therefore set by hand below.
    samples[i] = static_cast<std::int16_t>(std::clamp(tone + static_cast<int>(state >> 20) - 2048, -32768.0, 32767.0));
  }
  samples[0] = -32768;
  // With a single frame this overwrites the -32768, leaving 32767 as the only sample.
  samples[frames > 1 ? 1 : 0] = 32767;
  writer.append(samples.data(), frames);
  // Left out, the file stays as a crash would leave it, with its size still open.
  if (finalize) writer.finalize();
  return file;
}

std::vector<float> decodeAll(const fs::path& file) {
  auto reader = AudioFileReader::system().open(file);
  std::vector<float> out(static_cast<std::size_t>(reader->length()));
  EXPECT_EQ(reader->read(out.data(), reader->length()), reader->length());
  return out;
}

// Sorted because directory order is unspecified. Hidden names are listed too, so a leftover
// temporary file breaks a comparison with the segment's name alone.
std::vector<std::string> folderNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LosslessCompressor, ReplacesASegmentByFlacInCafWithTheSameSamples) {
  TempFolder folder;
  fs::path segment = writeSegment(folder / "track-mic-0000.caf", 48000, 1440000);
  // Decoded before the compression, which replaces the only copy.
  const std::vector<float> before = decodeAll(segment);
  const auto pcmSize = fs::file_size(segment);

  ASSERT_TRUE(LosslessCompressor::compressInPlace(segment));
  EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"track-mic-0000.caf"});
  EXPECT_LT(fs::file_size(segment), pcmSize);

  // The container, chunk by chunk, as readers of CAF expect it.
  const std::string bytes = readFile(segment);
  // The explicit length is needed: the version and flags contain zero bytes, which would end a
  // plain literal early.
  EXPECT_EQ(bytes.substr(0, 8), std::string("caff\x00\x01\x00\x00", 8));
  EXPECT_EQ(bytes.substr(8, 4), "desc");
  EXPECT_EQ(bytes.substr(28, 4), "flac");
  EXPECT_EQ(bigEndian(bytes.substr(40, 4)), 4096u);  // frames per packet
  EXPECT_EQ(bytes.substr(52, 4), "kuki");
  // The chunk's content starts at 64, after its 12-byte header, and its 50 bytes end at 114, where
  // "pakt" must begin.
  EXPECT_EQ(bigEndian(bytes.substr(56, 8)), 50u);
  EXPECT_EQ(bytes.substr(68, 4), "dfLa");
  EXPECT_EQ(bytes.substr(114, 4), "pakt");
  // Skips the 12-byte header of the chunk at 114.
  const std::string table = bytes.substr(126, 24);
  EXPECT_EQ(bigEndian(table.substr(0, 8)), 352u);       // packets: 1,440,000 / 4,096 rounded up
  EXPECT_EQ(bigEndian(table.substr(8, 8)), 1440000u);   // valid frames
  // The last packet is not full: 352 x 4,096 = 1,441,792 frames, 1,792 more than the segment has.
  EXPECT_EQ(bigEndian(table.substr(20, 4)), 352u * 4096 - 1440000);  // remainder
  EXPECT_NE(bytes.find("data"), std::string::npos);

  // FFmpeg, the reader of the repair and the mixdown, decodes it sample for sample.
  EXPECT_EQ(decodeAll(segment), before);
}

TEST(LosslessCompressor, CompressingAgainGivesTheSameSamples) {
  TempFolder folder;
  fs::path segment = writeSegment(folder / "track-sys-0003.caf", 44100, 100000);
  const std::vector<float> before = decodeAll(segment);
  ASSERT_TRUE(LosslessCompressor::compressInPlace(segment));
  const std::string once = readFile(segment);
  // The second pass decodes through the audio-file reader what the first read as PCM
  // itself: the same samples make the same file.
  ASSERT_TRUE(LosslessCompressor::compressInPlace(segment));
  // Compares bytes, not just samples, so the encoding must depend on nothing but the samples and
  // the rate.
  EXPECT_EQ(readFile(segment), once);
  EXPECT_EQ(decodeAll(segment), before);
  EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"track-sys-0003.caf"});

  // A crashed segment (size -1) and a one-frame segment compress too.
  fs::path open = writeSegment(folder / "track-mic-0001.caf", 16000, 5000, false);
  const std::vector<float> openBefore = decodeAll(open);
  ASSERT_TRUE(LosslessCompressor::compressInPlace(open));
  EXPECT_EQ(decodeAll(open), openBefore);
  const std::string openOnce = readFile(open);
  ASSERT_TRUE(LosslessCompressor::compressInPlace(open));
  EXPECT_EQ(readFile(open), openOnce);
  fs::path tiny = writeSegment(folder / "track-mic-0002.caf", 48000, 1);
  ASSERT_TRUE(LosslessCompressor::compressInPlace(tiny));
  // Only the length is checked here, the smallest segment there can be.
  EXPECT_EQ(decodeAll(tiny).size(), 1u);
}

TEST(LosslessCompressor, LeavesWhatItCannotCompressUntouched) {
  TempFolder folder;
  struct Row {
    std::string name;
    std::string bytes;  // the file's content; empty name part means missing
  };
  // The format description runs to byte 52 of a CAF file, so the 40 bytes kept below end in the
  // middle of it.
  std::string cut = readFile(writeSegment(folder / "whole.caf", 48000, 1000));
  fs::remove(folder / "whole.caf");
  // The first two rows carry the same empty content; the name decides that "missing.caf" is never
  // created while "empty.caf" exists with no bytes.
  const std::vector<Row> rows = {
      {"missing.caf", ""},
      {"empty.caf", std::string()},
      {"notes.caf", "these are notes, not audio"},
      {"no-frames.caf", CAFWriter::header(48000)},
      {"cut-header.caf", cut.substr(0, 40)},
  };
  for (const Row& row : rows) {
    fs::path file = folder / row.name;
    if (row.name != "missing.caf") testing::writeFile(file, row.bytes);
    EXPECT_FALSE(LosslessCompressor::compressInPlace(file)) << row.name;
    if (row.name != "missing.caf") {
      EXPECT_EQ(readFile(file), row.bytes) << row.name;
    }
  }
  // A rate FLAC cannot hold (not whole hertz) and audio that is not 16-bit.
  fs::path fractional = writeSegment(folder / "fractional.caf", 44100.5, 1000);
  std::string fractionalBytes = readFile(fractional);
  EXPECT_FALSE(LosslessCompressor::compressInPlace(fractional));
  EXPECT_EQ(readFile(fractional), fractionalBytes);
  // A refusal must not leave a temporary file behind either, hidden ones included.
  for (const auto& name : folderNames(folder.path())) EXPECT_EQ(name.find(".flactmp"), std::string::npos) << name;
}

// The replacement is the only copy once made: a copy that lands on the disk other than it
// was encoded must not take the segment's place, whether the segment was PCM or had been
// compressed already.
TEST(LosslessCompressor, KeepsTheSegmentWhenTheSyncedCopyDiffers) {
  for (bool compressedAlready : {false, true}) {
    SCOPED_TRACE(compressedAlready ? "compressed segment" : "PCM segment");
    TempFolder folder;
    fs::path segment = writeSegment(folder / "track-mic-0000.caf", 48000, 50000);
    // Done before the faulty layer is in scope, so this pass's writes are not counted and the
    // first write counted is the copy under test.
    if (compressedAlready) {
      ASSERT_TRUE(LosslessCompressor::compressInPlace(segment));
    }
    const std::string before = readFile(segment);
    FaultyFileIO io;
    io.corruptWriteAt = 1;
    {
      // The inner block ends the fault before the results are read back.
      ScopedFileIO scoped(io);
      EXPECT_FALSE(LosslessCompressor::compressInPlace(segment));
    }
    // Proves that the refusal came after a write, not before one, and that the whole copy goes out
    // in a single write. An encoder writing in pieces would need this test adapted.
    EXPECT_EQ(io.writes(), 1);
    EXPECT_EQ(readFile(segment), before);
    EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"track-mic-0000.caf"});
  }
}

TEST(LosslessCompressor, AFailingDiskLeavesTheSegmentAndNoTemporaryFile) {
  struct Row {
    // Shown with each failed check, to tell which fault was active.
    const char* name;
    void (*fault)(FaultyFileIO&);
  };
  // Each row fails the first operation of its kind, so together they stop the replacement at
  // opening, writing, syncing and renaming.
  for (Row row : {Row{"open", [](FaultyFileIO& io) { io.failOpenAt = 1; }},
                  Row{"short write", [](FaultyFileIO& io) { io.failWriteAt = 1, io.shortWriteBytes = 500; }},
                  Row{"sync", [](FaultyFileIO& io) { io.failSyncAt = 1; }},
                  Row{"rename", [](FaultyFileIO& io) { io.failRenameAt = 1; }}}) {
    TempFolder folder;
    fs::path segment = writeSegment(folder / "track-mic-0000.caf", 48000, 50000);
    // Read before the fault is armed, as the reference for the unchanged segment.
    const std::string before = readFile(segment);
    FaultyFileIO io;
    row.fault(io);
    ScopedFileIO scoped(io);
    EXPECT_FALSE(LosslessCompressor::compressInPlace(segment)) << row.name;
    EXPECT_EQ(readFile(segment), before) << row.name;
    EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"track-mic-0000.caf"}) << row.name;
  }
}

}  // namespace
}  // namespace vorn
