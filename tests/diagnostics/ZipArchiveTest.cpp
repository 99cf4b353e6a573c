#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Diagnostics/ZipArchive.hpp"
#include "Infra/L10n/DateFormatting.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/RawDeflate.hpp"
#include "DiagnosticsFixtures.hpp"
#include "support/Files.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using ZipArchive::Entry;
using ZipArchive::Failure;
using testing::ScopedTimeZone;
using testing::TempFolder;
using testing::utc;

std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// The fields of one entry as an archive holds them.
struct ReadEntry {
  std::uint32_t headerOffset = 0;
  std::uint32_t method = 0, time = 0, date = 0, crc = 0, compressedSize = 0, size = 0;
  std::string name;
  std::string payload;
};

// Walks an archive front to back as the writer lays it out, checking every fixed field
// and that local header and directory record agree; each entry's payload must end where
// the next record begins, so a compressed size that is not the payload's length fails.
std::vector<ReadEntry> readArchive(const std::string& zip) {
  std::vector<ReadEntry> entries;
  std::size_t at = 0;
  while (le(zip, at, 4) == 0x04034B50) {
    ReadEntry entry;
    entry.headerOffset = static_cast<std::uint32_t>(at);
    EXPECT_EQ(le(zip, at + 4, 2), 20u);
    EXPECT_EQ(le(zip, at + 6, 2), 0x0800u);
    entry.method = le(zip, at + 8, 2);
    entry.time = le(zip, at + 10, 2);
    entry.date = le(zip, at + 12, 2);
    entry.crc = le(zip, at + 14, 4);
    entry.compressedSize = le(zip, at + 18, 4);
    entry.size = le(zip, at + 22, 4);
    std::uint32_t nameLength = le(zip, at + 26, 2);
    EXPECT_EQ(le(zip, at + 28, 2), 0u);
    entry.name = zip.substr(at + 30, nameLength);
    entry.payload = zip.substr(at + 30 + nameLength, entry.compressedSize);
    at += 30 + nameLength + entry.compressedSize;
    entries.push_back(entry);
  }
  const std::size_t directoryOffset = at;
  for (const ReadEntry& entry : entries) {
    EXPECT_EQ(le(zip, at, 4), 0x02014B50u) << entry.name;
    EXPECT_EQ(le(zip, at + 4, 2), 0x031Eu);
    EXPECT_EQ(le(zip, at + 6, 2), 20u);
    EXPECT_EQ(le(zip, at + 8, 2), 0x0800u);
    EXPECT_EQ(le(zip, at + 10, 2), entry.method);
    EXPECT_EQ(le(zip, at + 12, 2), entry.time);
    EXPECT_EQ(le(zip, at + 14, 2), entry.date);
    EXPECT_EQ(le(zip, at + 16, 4), entry.crc);
    EXPECT_EQ(le(zip, at + 20, 4), entry.compressedSize);
    EXPECT_EQ(le(zip, at + 24, 4), entry.size);
    EXPECT_EQ(le(zip, at + 28, 2), entry.name.size());
    EXPECT_EQ(le(zip, at + 30, 2), 0u);  // extra
    EXPECT_EQ(le(zip, at + 32, 2), 0u);  // comment
    EXPECT_EQ(le(zip, at + 34, 2), 0u);  // disk
    EXPECT_EQ(le(zip, at + 36, 2), 0u);  // internal attributes
    EXPECT_EQ(le(zip, at + 38, 4), 0x81A40000u);
    EXPECT_EQ(le(zip, at + 42, 4), entry.headerOffset);
    EXPECT_EQ(zip.substr(at + 46, entry.name.size()), entry.name);
    at += 46 + entry.name.size();
  }
  EXPECT_EQ(le(zip, at, 4), 0x06054B50u);
  EXPECT_EQ(le(zip, at + 4, 4), 0u);  // both disk numbers
  EXPECT_EQ(le(zip, at + 8, 2), entries.size());
  EXPECT_EQ(le(zip, at + 10, 2), entries.size());
  EXPECT_EQ(le(zip, at + 12, 4), at - directoryOffset);
  EXPECT_EQ(le(zip, at + 16, 4), directoryOffset);
  EXPECT_EQ(le(zip, at + 20, 2), 0u);
  EXPECT_EQ(zip.size(), at + 22) << "bytes after the end record";
  return entries;
}

Failure::Case failureOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const Failure& failure) {
    return failure.error();
  }
  ADD_FAILURE() << "no ZipArchive::Failure";
  return Failure::writeFailed{};
}

TEST(ZipArchive, AnEmptyListIsTheEndRecordAlone) {
  EXPECT_EQ(ZipArchive::encode({}), std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipArchive, EachEntryIsStoredOrDeflatedWhicheverIsSmaller) {
  ScopedTimeZone zone("UTC");
  const std::vector<Entry> entries = testing::sampleEntries();
  const std::vector<ReadEntry> read = readArchive(ZipArchive::encode(entries));
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].path);
    EXPECT_EQ(read[i].name, entries[i].path);  // UTF-8 as given, bit 11 on every entry
    EXPECT_EQ(read[i].crc, RawDeflate::crc32(entries[i].data));
    EXPECT_EQ(read[i].size, entries[i].data.size());
    EXPECT_EQ(read[i].time, 18593u);
    EXPECT_EQ(read[i].date, 23143u);
  }
  // Empty: stored, CRC 0, no payload at all.
  EXPECT_EQ(read[0].method, 0u);
  EXPECT_EQ(read[0].crc, 0u);
  EXPECT_EQ(read[0].compressedSize, 0u);
  // Random bytes do not shrink: stored as they are.
  EXPECT_EQ(read[1].method, 0u);
  EXPECT_EQ(read[1].payload, entries[1].data);
  // Log lines shrink: deflated, and the payload inflates back to them.
  EXPECT_EQ(read[2].method, 8u);
  EXPECT_LT(read[2].compressedSize, entries[2].data.size());
  EXPECT_EQ(testing::inflateRaw(read[2].payload, entries[2].data.size()), entries[2].data);
}

TEST(ZipArchive, EntriesReadFromFilesFollowTheSameRulesAsBytes) {
  // The same entries, once as bytes and once as open files read while the archive is
  // written: the same fields (the deflated bytes may differ), in memory and on disk.
  ScopedTimeZone zone("UTC");
  TempFolder folder;
  const std::vector<Entry> asBytes = testing::sampleEntries();
  auto asFiles = [&] {
    std::vector<Entry> entries = asBytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const fs::path file = folder.write("entry-" + std::to_string(i), entries[i].data);
      entries[i].file = std::make_shared<ReadableFile>(file);
      entries[i].data = "ignored";
    }
    return entries;
  };
  const std::vector<ReadEntry> expected = readArchive(ZipArchive::encode(asBytes));
  ZipArchive::write(asFiles(), folder / "files.zip");
  for (const std::string& zip : {ZipArchive::encode(asFiles()), testing::readFile(folder / "files.zip")}) {
    const std::vector<ReadEntry> read = readArchive(zip);
    ASSERT_EQ(read.size(), asBytes.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      SCOPED_TRACE(asBytes[i].path);
      EXPECT_EQ(read[i].name, expected[i].name);
      EXPECT_EQ(read[i].method, expected[i].method);
      EXPECT_EQ(read[i].crc, expected[i].crc);
      EXPECT_EQ(read[i].size, expected[i].size);
      EXPECT_EQ(read[i].time, expected[i].time);
      if (read[i].method == 0) {
        EXPECT_EQ(read[i].payload, asBytes[i].data);
      } else {
        EXPECT_EQ(testing::inflateRaw(read[i].payload, read[i].size), asBytes[i].data);
      }
    }
  }
}

TEST(ZipArchive, NamesAreWrittenUnchanged) {
  const std::vector<std::string> names = {"", "/x", "a/../b", "dup", "dup", "back\\slash", "e\xCC\x81"};
  std::vector<Entry> entries;
  for (const std::string& name : names) entries.push_back({name, "same", Date{}});
  const std::vector<ReadEntry> read = readArchive(ZipArchive::encode(entries));
  ASSERT_EQ(read.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read[i].name, names[i]) << i;
}

TEST(ZipArchive, DosTimestampsFollowTheTimeZoneAndClampOnlyTheYear) {
  struct Row {
    const char* zone;
    Date instant;
    std::uint16_t time, date;
  };
  const Row rows[] = {
      {"UTC", utc(2025, 3, 7, 9, 5, 3), 18593, 23143},
      {"Asia/Shanghai", utc(2025, 3, 7, 9, 5, 3), 34977, 23143},
      {"Europe/Berlin", utc(2025, 3, 7, 9, 5, 3), 20641, 23143},
      // Shanghai's next day, in local fields.
      {"Asia/Shanghai", utc(2025, 3, 7, 16, 0, 0), 0, 23144},
      // Odd seconds halve downwards: 12:00:59 local has seconds field 29.
      {"UTC", utc(2025, 3, 7, 12, 0, 59), 24605, 23143},
      {"Asia/Shanghai", utc(2025, 3, 7, 4, 0, 59), 24605, 23143},
      {"Europe/Berlin", utc(2025, 3, 7, 11, 0, 59), 24605, 23143},
      // Before 1980: year 1980 with the instant's own month, day and time.
      {"UTC", utc(1975, 6, 15, 13, 45, 10), 13 * 2048 + 45 * 32 + 5, 6 * 32 + 15},
      {"Europe/Berlin", utc(1975, 6, 15, 13, 45, 10), 14 * 2048 + 45 * 32 + 5, 6 * 32 + 15},
      // After 2107: year 2107.
      {"UTC", utc(2150, 1, 2, 3, 4, 6), 3 * 2048 + 4 * 32 + 3, 127 * 512 + 32 + 2},
      {"UTC", Date::distantPast(), 0, 32 + 1},
  };
  for (const Row& row : rows) {
    ScopedTimeZone zone(row.zone);
    const auto fields = ZipArchive::detail::dosTimestamp(row.instant);
    EXPECT_EQ(fields.time, row.time) << row.zone << " " << row.instant.timeIntervalSince1970();
    EXPECT_EQ(fields.date, row.date) << row.zone << " " << row.instant.timeIntervalSince1970();
  }
  // Years before the common era count down, and still clamp low.
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(ZipArchive::detail::dosTimestamp(Date::distantPast().addingSeconds(-86400.0 * 800)).date >> 9, 0);
}

TEST(ZipArchive, DistantPastIsTheFirstDayOfYearOne) {
  ScopedTimeZone zone("UTC");
  EXPECT_EQ(formatDate(Date::distantPast(), "yyyy-MM-dd HH:mm:ss G", "en_US_POSIX"), "0001-01-01 00:00:00 AD");
}

TEST(ZipArchive, WriteGivesTheBytesOfEncodeAndReplacesAFile) {
  ScopedTimeZone zone("Asia/Shanghai");
  TempFolder folder;
  const std::vector<Entry> entries = testing::sampleEntries();
  const std::string expected = ZipArchive::encode(entries);

  // Missing folders are made.
  const fs::path fresh = folder / "a" / "b" / "diagnostics.zip";
  ZipArchive::write(entries, fresh);
  EXPECT_EQ(testing::readFile(fresh), expected);

  // A longer file is replaced, not overwritten in place.
  const fs::path old = folder.write("old.zip", std::string(expected.size() * 2, 'x'));
  ZipArchive::write(entries, old);
  EXPECT_EQ(testing::readFile(old), expected);

  // A link is replaced; the file it pointed to stays as it was.
  const fs::path target = folder.write("target.txt", "keep me");
  const fs::path link = folder / "link.zip";
  fs::create_symlink(target, link);
  ZipArchive::write(entries, link);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(testing::readFile(link), expected);
  EXPECT_EQ(testing::readFile(target), "keep me");
}

TEST(ZipArchive, AFolderAtTheDestinationFailsAndStaysWhole) {
  TempFolder folder;
  const fs::path destination = folder / "diagnostics.zip";
  folder.write("diagnostics.zip/notes/keep.txt", "keep me");
  folder.folder("empty.zip");
  for (const fs::path& target : {destination, folder / "empty.zip"}) {
    try {
      ZipArchive::write(testing::sampleEntries(), target);
      ADD_FAILURE() << "a folder was replaced";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code().value(), EISDIR);
    }
    EXPECT_TRUE(fs::is_directory(target));
  }
  EXPECT_EQ(testing::readFile(destination / "notes" / "keep.txt"), "keep me");
}

TEST(ZipArchive, FailuresBeforeTheFirstWrite) {
  TempFolder folder;
  FaultyFileIO io;
  ScopedFileIO scoped(io);

  // The file cannot be created: its name, nothing more.
  io.failOpenAt = 1;
  io.error = EACCES;
  EXPECT_EQ(failureOf([&] { ZipArchive::write({}, folder / "out" / "Vorn.zip"); }),
            Failure::Case(Failure::cannotCreateFile{"Vorn.zip"}));
  io.reset();

  // A folder above it cannot be made: the file system's own error.
  folder.write("plain-file", "");
  try {
    ZipArchive::write({}, folder / "plain-file" / "Vorn.zip");
    ADD_FAILURE() << "wrote below a file";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code().value(), ENOTDIR);
  }
}

// Records each append as the file sink would write it.
class RecordingSink final : public ZipArchive::detail::ZipSink {
 public:
  explicit RecordingSink(std::uint64_t start = 0) : offset_(start) {}
  std::uint64_t offset() const override { return offset_; }
  void append(std::string_view bytes) override {
    if (!bytes.empty()) writes.push_back(bytes.size());
    offset_ += bytes.size();
  }
  std::vector<std::size_t> writes;

 private:
  std::uint64_t offset_;
};

TEST(ZipArchive, AFailedWriteEndsTheArchiveAndLeavesWhatWasWritten) {
  ScopedTimeZone zone("UTC");
  const std::vector<Entry> entries = testing::sampleEntries();
  const std::string whole = ZipArchive::encode(entries);
  RecordingSink recorded;
  ZipArchive::detail::emit(entries, recorded);
  // One write per header and non-empty payload, one for the directory, one for the end.
  ASSERT_EQ(recorded.writes.size(), 2 * entries.size() - 1 + 2);

  TempFolder folder;
  FaultyFileIO io;
  ScopedFileIO scoped(io);
  std::size_t before = 0;
  for (std::size_t n = 1; n <= recorded.writes.size(); ++n) {
    for (std::size_t shortBytes : {std::size_t{0}, std::size_t{5}}) {
      SCOPED_TRACE("write " + std::to_string(n) + ", short " + std::to_string(shortBytes));
      io.reset();
      io.failWriteAt = static_cast<int>(n);
      io.shortWriteBytes = shortBytes;
      const fs::path file = folder / "out.zip";
      EXPECT_EQ(failureOf([&] { ZipArchive::write(entries, file); }), Failure::Case(Failure::writeFailed{}));
      EXPECT_EQ(io.writes(), static_cast<int>(n));  // nothing tried after the failure
      EXPECT_EQ(testing::readFile(file), whole.substr(0, before + std::min(shortBytes, recorded.writes[n - 1] - 1)));
    }
    before += recorded.writes[n - 1];
  }

  io.reset();
  ZipArchive::write(entries, folder / "out.zip");
  EXPECT_EQ(io.writes(), static_cast<int>(recorded.writes.size()));
  EXPECT_EQ(testing::readFile(folder / "out.zip"), whole);
}

TEST(ZipArchive, FailsBeforeAnyFieldWouldWrap) {
  // Entry count: 65535 fit, 65536 fail before anything is written.
  std::vector<Entry> many(65535);
  std::string zip = ZipArchive::encode(many);
  EXPECT_EQ(le(zip, zip.size() - 12, 2), 65535u);
  many.emplace_back();
  EXPECT_EQ(failureOf([&] { ZipArchive::encode(many); }), Failure::Case(Failure::writeFailed{}));
  {
    TempFolder folder;
    EXPECT_EQ(failureOf([&] { ZipArchive::write(many, folder / "many.zip"); }),
              Failure::Case(Failure::writeFailed{}));
    EXPECT_EQ(fs::file_size(folder / "many.zip"), 0u);
  }

  // Name length: 65535 bytes fit, 65536 fail.
  EXPECT_NO_THROW(ZipArchive::encode({{std::string(65535, 'n'), "", Date{}}}));
  EXPECT_EQ(failureOf([&] { ZipArchive::encode({{std::string(65536, 'n'), "", Date{}}}); }),
            Failure::Case(Failure::writeFailed{}));

  // Offsets: one entry named "a" (a 31-byte header) written where the sink already holds
  // `start` bytes. Its header and the directory must both start at most at 4294967295.
  struct Row {
    std::uint64_t start;
    bool fits;
    std::size_t writes;  // before the failure, or in all
  };
  const Row rows[] = {
      {4294967295u - 31, true, 3},   // the directory starts at 4294967295
      {4294967295u - 30, false, 1},  // it would start at 4294967296: the header only
      {4294967295u, false, 1},       // the header fits, the directory does not
      {4294967296u, false, 0},       // not even the header
  };
  for (const Row& row : rows) {
    RecordingSink sink(row.start);
    bool failed = false;
    try {
      ZipArchive::detail::emit({{"a", "", Date{}}}, sink);
    } catch (const Failure& failure) {
      failed = failure.error() == Failure::Case(Failure::writeFailed{});
    }
    EXPECT_EQ(failed, !row.fits) << row.start;
    EXPECT_EQ(sink.writes.size(), row.writes) << row.start;
  }
}

}  // namespace
}  // namespace vorn
