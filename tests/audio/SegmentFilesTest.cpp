/*
 * Checks audio segments on disk from the bottom up: one CAF file's bytes, the manifest's JSON
 * lines, then the writer that cuts a track into segments and records each sealed one in the
 * manifest. A numbered sample sequence is written and decoded again, so a lost, repeated or
 * shifted sample shows up as a mismatch. Segments begin as .partial files, are renamed when
 * sealed, and are later compressed by a queue that works in the background. Tests that count or
 * fail file operations therefore pause that queue first, and the fixture waits for it before its
 * folder goes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "Audio/CAFWriter.hpp"
#include "Audio/Manifest.hpp"
#include "Audio/SegmentedTrackWriter.hpp"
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

// A known sequence: sample i of a track is this, so any shift or loss shows.
std::int16_t sequence(std::int64_t i) { return static_cast<std::int16_t>((i * 7919) % 65536 - 32768); }

// Starts at any position of the track, so the expected content of a later segment can be computed
// without keeping what was written. Because 7919 is odd, no value repeats within 65,536
// consecutive samples: sample 0 is -32768, sample 1 is -24849, and a shift by less than that span
// cannot go unnoticed.
std::vector<std::int16_t> samplesFrom(std::int64_t first, std::int64_t count) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) out[i] = sequence(first + i);
  return out;
}

// Every sample of a segment file as 16-bit values, through the audio-file reader.
std::vector<std::int16_t> decode(const fs::path& file) {
  auto reader = AudioFileReader::system().open(file);
  std::vector<float> buffer(65536);
  std::vector<std::int16_t> out;
  // The loop ends only when a read returns 0, so a reader may hand out fewer samples than asked
  // for without cutting the result short.
  for (;;) {
    std::int64_t n = reader->read(buffer.data(), 65536);
    if (n == 0) return out;
    // The cast truncates, which is exact here as long as the reader scales by 1/32768: every
    // 16-bit value divided by a power of two fits a float without rounding, so -24849 comes back
    // as -24849.
    for (std::int64_t i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>(buffer[i] * 32768.0f));
  }
}

// Splits at newlines. A final newline adds no empty entry, but a last piece without one still
// counts as a line: "a\nb" gives two entries, and so does "a\nb\n".
std::vector<std::string> lines(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = readFile(file);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    // With no newline left, the substr above has already been clamped to the end of the text, and
    // this step ends the loop.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

TEST(CAFWriter, WritesTheHeaderThenPatchesTheSizeOnFinalize) {
  TempFolder folder;
  {
    CAFWriter writer(folder / "a.caf", 48000);
    // Read while the writer is still open and before any append: the header must be on disk from
    // construction on, with the data size still marked as unknown by its FF bytes.
    EXPECT_EQ(hex(readFile(folder / "a.caf")),
              "63 61 66 66 00 01 00 00 64 65 73 63 00 00 00 00 00 00 00 20 40 E7 70 00 00 00 00 00 6C 70 63 6D "
              "00 00 00 02 00 00 00 02 00 00 00 01 00 00 00 01 00 00 00 10 64 61 74 61 FF FF FF FF FF FF FF FF "
              "00 00 00 00");
    auto samples = samplesFrom(0, 1440000);
    writer.append(samples.data(), 1440000);
    EXPECT_EQ(writer.finalize(), 1440000);
    EXPECT_EQ(writer.finalize(), 1440000);  // once finalized, again is nothing more
  }
  std::string bytes = readFile(folder / "a.caf");
  // 68 bytes of header, including the four that follow the size field, plus 1,440,000 samples of 2
  // bytes each: 68 + 2,880,000.
  EXPECT_EQ(bytes.size(), 2880068u);
  // The size field counts the four bytes after it as well as the samples: 2,880,000 + 4 =
  // 2,880,004, which is 2B F2 04 in hexadecimal. An empty file therefore has a size of 4, as
  // checked below, and not 0.
  EXPECT_EQ(hex(bytes.substr(56, 8)), "00 00 00 00 00 2B F2 04");
  EXPECT_EQ(decode(folder / "a.caf"), samplesFrom(0, 1440000));

  CAFWriter empty(folder / "b.caf", 44100);
  EXPECT_EQ(empty.finalize(), 0);
  EXPECT_EQ(hex(readFile(folder / "b.caf").substr(56, 8)), "00 00 00 00 00 00 00 04");
}

// The writer goes out of scope without finalize(), as after an interrupted recording. The samples
// must still be readable although the size was not patched in.
TEST(CAFWriter, AnUnfinalizedFileReadsToItsEnd) {
  TempFolder folder;
  {
    CAFWriter writer(folder / "open.caf", 16000);
    auto samples = samplesFrom(0, 12345);
    writer.append(samples.data(), 12345);
  }
  EXPECT_EQ(decode(folder / "open.caf"), samplesFrom(0, 12345));
  // The writer does not create a missing parent folder; its constructor throws.
  EXPECT_THROW(CAFWriter(folder / "missing" / "x.caf", 48000), CAFWriter::CAFError);
}

TEST(Manifest, BuildsTheEnginesLinesByteForByte) {
  struct Row {
    std::string line;
    std::string expected;
  };
  // Lines are compared as text, so key order, the absence of spaces and the ".0" of whole times
  // are all fixed. NaN has no JSON form and becomes 0.0. The largest 64-bit host time must keep
  // every digit, which a detour through a double would lose, and a host time of 0 is written, not
  // treated as absent.
  for (const Row& row : std::vector<Row>{
           {Manifest::eventLine("pause", 1700000000.25), R"({"event":"pause","wallTime":1700000000.25})"},
           {Manifest::eventLine("resume", 1700000000.0), R"({"event":"resume","wallTime":1700000000.0})"},
           {Manifest::eventLine("mute-microphone", 1700000000.1), R"({"event":"mute-microphone","wallTime":1700000000.1})"},
           {Manifest::eventLine("sys-track-armed", 0.5), R"({"event":"sys-track-armed","wallTime":0.5})"},
           {Manifest::eventLine("pause", NAN), R"({"event":"pause","wallTime":0.0})"},
           {Manifest::eventLine("pause", 1700000000.25, 18446744073709551615u),
            R"({"event":"pause","wallTime":1700000000.25,"hostTime":18446744073709551615})"},
           {Manifest::eventLine("resume", NAN, 0), R"({"event":"resume","wallTime":0.0,"hostTime":0})"},
           {Manifest::anchorLine("mic", 18446744073709551615u),
            R"({"event":"anchor","track":"mic","hostTime":18446744073709551615})"},
           {Manifest::captureLine("microphoneAndApp", true, false),
            R"({"event":"capture","source":"microphoneAndApp","echoCancellation":true,"privateListening":false})"},
       }) {
    EXPECT_EQ(row.line, row.expected);
  }
  // Every time reads back to the same double.
  for (double t : {1700000000.123456789, 1e15 + 0.5, 0.1, 1.7e9}) {
    // 1e15 + 0.5 needs 17 significant digits to survive, so a fixed small number of decimals or
    // digits would fail here. The next check also rules out exponent notation for such large
    // values.
    EXPECT_EQ(std::stod(Manifest::wallTimeText(t)), t);
    EXPECT_EQ(Manifest::wallTimeText(t).find('e'), std::string::npos);
  }
}

TEST(Manifest, AppendsOrCreatesAndNeverLeavesHalfALine) {
  TempFolder folder;
  Manifest::append(folder.path(), "{\"a\":1}", false);
  Manifest::append(folder.path(), "{\"b\":2}", true);
  EXPECT_EQ(readFile(folder / "manifest.jsonl"), "{\"a\":1}\n{\"b\":2}\n");

  FaultyFileIO io;
  // The counts of this FaultyFileIO start with the append below, as it was created after the first
  // two. That append gets 3 bytes into the file before it fails, and those 3 bytes have to be
  // taken out again, or the next line would be glued to them.
  io.failWriteAt = 1;
  io.shortWriteBytes = 3;
  ScopedFileIO scoped(io);
  EXPECT_THROW(Manifest::append(folder.path(), "{\"c\":3}", true), fs::filesystem_error);
  EXPECT_EQ(readFile(folder / "manifest.jsonl"), "{\"a\":1}\n{\"b\":2}\n");
  Manifest::append(folder.path(), "{\"d\":4}", true);
  EXPECT_EQ(readFile(folder / "manifest.jsonl"), "{\"a\":1}\n{\"b\":2}\n{\"d\":4}\n");
}

// Keeps the compression queue from starting jobs while a test counts file operations.
struct PausedCompression {
  // The queue is reached through the class, not through a writer, so a pause holds beyond the
  // writer under test. Resuming in the destructor also covers a test that leaves early through a
  // failed ASSERT.
  PausedCompression() { SegmentedTrackWriter::compressionQueue().pause(); }
  ~PausedCompression() { SegmentedTrackWriter::compressionQueue().resume(); }
};

class SegmentedTrackWriterTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so jobs still compressing files in `folder`
  // finish while it exists.
  void TearDown() override { SegmentedTrackWriter::compressionQueue().waitUntilIdle(); }

  // Continues the sequence at the writer's own frame count, so frame n of the track holds
  // sequence(n) however the appends are divided up.
  void append(SegmentedTrackWriter& writer, std::int64_t count) {
    auto samples = samplesFrom(writer.totalFrames(), count);
    writer.append(samples.data(), count);
  }

  TempFolder folder;
};

TEST_F(SegmentedTrackWriterTest, SplitsTheTrackIntoSegmentsAndJournalsEachSealedOne) {
  SegmentedTrackWriter writer(folder.path(), "mic", 48000);
  // The default lengths are 30 s for a segment and 5 s for a flush: 30 × 48,000 and 5 × 48,000.
  EXPECT_EQ(writer.segmentFrames(), 1440000);
  EXPECT_EQ(writer.flushFrames(), 240000);
  append(writer, 1500000);
  EXPECT_EQ(writer.totalFrames(), 1500000);
  ASSERT_EQ(writer.sealedSegments().size(), 1u);
  EXPECT_EQ(writer.sealedSegments()[0],
            (SegmentedTrackWriter::SegmentRecord{"mic", 0, "track-mic-0000.caf", 1440000, 0}));
  EXPECT_TRUE(fs::exists(folder / "track-mic-0000.caf"));
  EXPECT_FALSE(fs::exists(folder / "track-mic-0000.caf.partial"));
  // The open segment can be read before it is sealed: 1,500,000 - 1,440,000 leaves 60,000 samples
  // in it.
  EXPECT_EQ(decode(folder / "track-mic-0001.caf.partial"), samplesFrom(1440000, 60000));
  auto journal = lines(folder / "manifest.jsonl");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(decodeJSON<SegmentedTrackWriter::SegmentRecord>(journal[0]), writer.sealedSegments()[0]);
  EXPECT_EQ(journal[0].find(' '), std::string::npos);

  // Exactly the room left seals in the same call; the next append opens the next index.
  append(writer, 1440000 - 60000);
  ASSERT_EQ(writer.sealedSegments().size(), 2u);
  EXPECT_EQ(writer.sealedSegments()[1].startSample, 1440000);
  EXPECT_FALSE(fs::exists(folder / "track-mic-0002.caf.partial"));
  append(writer, 10);
  EXPECT_TRUE(fs::exists(folder / "track-mic-0002.caf.partial"));

  // A pause seals a short segment; afterwards startSample goes on without a gap.
  writer.sealCurrent();
  append(writer, 100);
  writer.sealCurrent();
  const auto& records = writer.sealedSegments();
  ASSERT_EQ(records.size(), 4u);
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_EQ(records[i].startSample, records[i - 1].startSample + records[i - 1].frames);
    EXPECT_EQ(records[i].index, records[i - 1].index + 1);
  }
  EXPECT_EQ(lines(folder / "manifest.jsonl").size(), 4u);

  // Sealed segments are compressed later, their samples the same.
  SegmentedTrackWriter::compressionQueue().waitUntilIdle();
  EXPECT_EQ(readFile(folder / "track-mic-0000.caf").substr(8, 4), "desc");
  EXPECT_EQ(readFile(folder / "track-mic-0000.caf").substr(28, 4), "flac");
  EXPECT_EQ(decode(folder / "track-mic-0000.caf"), samplesFrom(0, 1440000));
  // Segment 2 holds the 10 samples sealed by the pause, starting at 2 × 1,440,000 = 2,880,000, so
  // segment 3 starts at 2,880,010.
  EXPECT_EQ(decode(folder / "track-mic-0003.caf"), samplesFrom(2880010, 100));
}

// A segment file is opened only once there are samples for it. Sealing with nothing open, even
// twice, and appending nothing must create neither a file nor a journal.
TEST_F(SegmentedTrackWriterTest, ATrackWithoutSamplesLeavesNothing) {
  SegmentedTrackWriter writer(folder.path(), "sys", 48000);
  writer.sealCurrent();
  writer.sealCurrent();
  writer.append(nullptr, 0);
  EXPECT_TRUE(fs::is_empty(folder.path()));
  EXPECT_TRUE(writer.sealedSegments().empty());
}

TEST_F(SegmentedTrackWriterTest, FlushesAndSealsOnTheirOwnCounts) {
  FaultyFileIO io;
  ScopedFileIO scoped(io);
  PausedCompression paused;  // its syncs would join the count
  SegmentedTrackWriter writer(folder.path(), "mic", 44100);
  EXPECT_EQ(writer.segmentFrames(), 1323000);
  EXPECT_EQ(writer.flushFrames(), 220500);
  append(writer, 220499);
  EXPECT_EQ(io.syncs(), 0);
  append(writer, 1);
  EXPECT_EQ(io.syncs(), 1);  // the periodic flush
  // Brings the total to exactly one segment. This single append is five flush intervals long, yet
  // only the seal's two syncs are added.
  append(writer, 1323000 - 220500);
  EXPECT_EQ(io.syncs(), 3);  // the seal's full sync and the journal's flush; no flush then
  // The flush counter starts again at the seal.
  append(writer, 220499);
  EXPECT_EQ(io.syncs(), 3);
  append(writer, 1);
  EXPECT_EQ(io.syncs(), 4);
}

TEST_F(SegmentedTrackWriterTest, NamesSegmentsWithAtLeastFourDigits) {
  EXPECT_EQ(SegmentedTrackWriter::partialName("mic", 0), "track-mic-0000.caf.partial");
  EXPECT_EQ(SegmentedTrackWriter::partialName("sys", 9999), "track-sys-9999.caf.partial");
  EXPECT_EQ(SegmentedTrackWriter::partialName("mic", 10000), "track-mic-10000.caf.partial");
  // None of these gives a usable segment length in frames: zero, negative, not a number, infinite,
  // or, for 1e300, far beyond a 64-bit count.
  for (double rate : {0.0, -48000.0, double(NAN), double(INFINITY), 1e300}) {
    EXPECT_THROW(SegmentedTrackWriter(folder.path(), "mic", rate), std::invalid_argument) << rate;
  }
}

TEST_F(SegmentedTrackWriterTest, TheFirstRecordCreatesTheJournalAndLaterOnesAppend) {
  // The capture line could not be written: no journal yet.
  SegmentedTrackWriter writer(folder.path(), "mic", 8000, 1, 1);
  // The last two constructor arguments make segments of 1 s and flushes every 1 s, so each append
  // of 8,000 frames at 8,000 Hz fills and seals one segment.
  append(writer, 8000);
  append(writer, 8000);
  auto journal = lines(folder / "manifest.jsonl");
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(decodeJSON<SegmentedTrackWriter::SegmentRecord>(journal[1]).file, "track-mic-0001.caf");
}

// The disk fills up at one step of the way, then space comes back: the error is clear,
// nothing written before is lost, and what follows lines up.
TEST_F(SegmentedTrackWriterTest, AFullDiskLosesNothingEarlierAndLinesUpWhenSpaceReturns) {
  struct Row {
    const char* name;
    // Arms one fault. It is called after io.reset(), so its numbers count operations from the
    // start of the failing append.
    void (*fault)(FaultyFileIO&);
  };
  // The failing append writes 3,000 samples into segment 0 (write 1), seals it (size
  // patch: write 2, sync 1, rename 1, journal: open 1, write 3, flush: sync 2), then opens
  // segment 1 (open 2, header: write 4) and writes its 1,000 samples (write 5).
  const std::vector<Row> rows = {
      {"short sample write", [](FaultyFileIO& io) { io.failWriteAt = 5, io.shortWriteBytes = 101; }},
      {"seal sync", [](FaultyFileIO& io) { io.failSyncAt = 1; }},
      {"rename", [](FaultyFileIO& io) { io.failRenameAt = 1; }},
      {"journal open", [](FaultyFileIO& io) { io.failOpenAt = 1; }},
      {"journal write", [](FaultyFileIO& io) { io.failWriteAt = 3, io.shortWriteBytes = 10; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder here;
    FaultyFileIO io;
    ScopedFileIO scoped(io);
    // Held in an optional so that compression can be let go before this round ends, while `here`
    // still exists.
    std::optional<PausedCompression> paused(std::in_place);
    // Segments are 8,000 frames and a flush is due only every 80,000, so no periodic sync disturbs
    // the numbering of the faults.
    SegmentedTrackWriter writer(here.path(), "mic", 8000, 1, 10);
    append(writer, 5000);
    io.reset();
    row.fault(io);
    auto batch = samplesFrom(5000, 4000);
    try {
      writer.append(batch.data(), 4000);
      FAIL() << "no error";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
    // The failed pass's samples are gone, nothing before them.
    EXPECT_EQ(writer.totalFrames(), 8000);
    io.reset();
    // The next append finishes what is missing and goes on where the track stands.
    auto rest = samplesFrom(9000, 4000);
    // Continues the sequence at 9,000, not 8,000, so the 1,000 lost samples leave a visible jump
    // in the content. The writer's positions have no such gap: if sealing segment 0 failed, it is
    // completed first, and these samples then start at frame 8,000.
    writer.append(rest.data(), 4000);
    writer.sealCurrent();

    std::vector<std::int16_t> expected = samplesFrom(0, 8000);
    expected.insert(expected.end(), rest.begin(), rest.end());
    std::vector<std::int16_t> track;
    std::int64_t start = 0;
    // Joins the segments by their records: each must start where the one before ended and hold as
    // many samples as its record says.
    for (const auto& record : writer.sealedSegments()) {
      EXPECT_EQ(record.startSample, start);
      start += record.frames;
      auto samples = decode(here / record.file);
      ASSERT_EQ(static_cast<std::int64_t>(samples.size()), record.frames);
      track.insert(track.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(track, expected);
    EXPECT_EQ(writer.totalFrames(), static_cast<std::int64_t>(expected.size()));
    // One journal line per segment: none lost, none twice after the retried seal.
    auto journal = lines(here / "manifest.jsonl");
    ASSERT_EQ(journal.size(), writer.sealedSegments().size());
    for (std::size_t i = 0; i < journal.size(); ++i) {
      EXPECT_EQ(decodeJSON<SegmentedTrackWriter::SegmentRecord>(journal[i]), writer.sealedSegments()[i]);
    }
    // Compression must finish inside the loop: TearDown would wait too, but only after `here` has
    // been deleted.
    paused.reset();
    SegmentedTrackWriter::compressionQueue().waitUntilIdle();
  }
}

}  // namespace
}  // namespace vorn
