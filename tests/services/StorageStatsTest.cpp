/*
 * Checks how much space the library's folders, database files and logs are said to take. Folders
 * are measured by the allocated size of the files found at any depth, but the database files are
 * added up by length. The first cases compare the results for real files with what lstat reports,
 * and the last one scripts the sizes through FakeFileSizes to reach answers a real disk seldom
 * gives.
 */
#include "Infra/Storage/StorageStats.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "Platform/Fake/FakeFileSizes.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

// The space a file takes as the kernel reports it, read independently of the code under test.
std::int64_t allocated(const std::filesystem::path& path) {
  // lstat describes a link itself, where stat would report the file behind it.
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) ADD_FAILURE() << "cannot stat " << path;
  // st_blocks counts units of 512 bytes whatever the file system's own block size: 8 blocks are
  // 4096 bytes.
  return static_cast<std::int64_t>(info.st_blocks) * 512;
}

TEST(StorageStats, MeasuresASmallTreeByTheSpaceItsFilesTake) {
  testing::TempFolder temp;
  std::filesystem::path sessions = temp.folder("sessions");
  auto segment = temp.write("sessions/A1/audio/track-mic-0001.caf", std::string(5000, 'x'));
  auto manifest = temp.write("sessions/A1/audio/manifest.jsonl", "{}\n");
  auto hidden = temp.write("sessions/.DS_Store", "1");
  auto deep = temp.write("sessions/B2/a/b/c/d/original.m4a", std::string(70000, 'y'));
  temp.folder("sessions/C3/empty");
  // Links are measured as themselves: neither a large file nor a folder behind one counts.
  auto outside = temp.write("outside/big.bin", std::string(1 << 20, 'z'));
  std::filesystem::create_symlink(outside, sessions / "link-to-file");
  std::filesystem::create_directory_symlink(temp.path() / "outside", sessions / "link-to-folder");

  // The sum has no term for folders, so the space the directories themselves occupy, C3/empty
  // included, must not be counted.
  std::int64_t expected = allocated(segment) + allocated(manifest) + allocated(hidden) + allocated(deep) +
                          allocated(sessions / "link-to-file") + allocated(sessions / "link-to-folder");
  EXPECT_EQ(StorageStats::size(sessions), expected);
  // Following either link would add the file of 1 MiB (1 << 20 bytes) and break this bound.
  EXPECT_LT(StorageStats::size(sessions), 1 << 20);
  EXPECT_EQ(StorageStats::modelsSize(sessions), expected);
}

TEST(StorageStats, ASmallFileTakesAWholeBlockAndEmptyOrMissingFoldersNothing) {
  testing::TempFolder temp;
  auto one = temp.write("one/tiny.txt", "1");
  std::int64_t measured = StorageStats::size(temp.path() / "one");
  EXPECT_EQ(measured, allocated(one));
  EXPECT_NE(measured, 1) << "the allocated size, not the byte length";

  EXPECT_EQ(StorageStats::size(temp.folder("empty")), 0);
  EXPECT_EQ(StorageStats::size(temp.path() / "missing"), 0);
  EXPECT_EQ(StorageStats::size(one), 0) << "a file is not a folder to walk";
}

TEST(StorageStats, UsageAddsTheDatabaseFilesByLengthAndMeasuresTheFolders) {
  testing::TempFolder temp;
  std::filesystem::path library = temp.folder("Vorn");
  temp.write("Vorn/vorn.sqlite", std::string(3000, 'd'));
  temp.write("Vorn/vorn.sqlite-wal", std::string(1000, 'w'));
  temp.write("Vorn/vorn.sqlite-shm", std::string(32768, 's'));
  temp.write("Vorn/vorn.sqlite-journal", std::string(500, 'j'));  // not one of the three
  temp.write("Vorn/voiceprints/store.json", "{}");
  auto log = temp.write("Logs/vorn.jsonl", std::string(2000, 'l'));

  StorageStats::Usage usage = StorageStats::usage(library, library / "sessions", temp.path() / "Logs");
  // The database figure is 3000 + 1000 + 32768 = 36768; the journal's 500 bytes and the
  // voiceprints are in none of the three totals. The sessions folder was not created, so audio is
  // 0, and the log counts by its allocated size rather than by its 2000 bytes.
  EXPECT_EQ(usage, (StorageStats::Usage{.audioBytes = 0, .databaseBytes = 36768, .logBytes = allocated(log)}));

  std::filesystem::path bare = temp.folder("Bare");
  EXPECT_EQ(StorageStats::usage(bare, bare / "sessions", bare / "logs"), StorageStats::Usage{});
}

TEST(StorageStats, FallsBackToTheLengthAndThenToNothing) {
  FakeFileSizes fake;
  fake.folders["/models"] = {
      {.totalAllocatedSize = 4096, .fileSize = 10},        // allocation known: it counts
      {.totalAllocatedSize = std::nullopt, .fileSize = 7},  // unknown: the length stands in
      {},                                                   // unreadable: nothing
      {.totalAllocatedSize = 0, .fileSize = 99},            // known to take no blocks
  };
  // Lengths count here even when the allocation is known: this entry gives 100 and not 8192, and
  // the next, having no length, gives 0.
  fake.entries["/lib/vorn.sqlite"] = {.totalAllocatedSize = 8192, .fileSize = 100};
  fake.entries["/lib/vorn.sqlite-wal"] = {.totalAllocatedSize = 8192, .fileSize = std::nullopt};
  ScopedFileSizes scoped(fake);

  // The four entries give 4096, 7, 0 and 0. The last stays at 0 because a known allocation of zero
  // is an answer, so its length of 99 is not used.
  EXPECT_EQ(StorageStats::modelsSize("/models"), 4096 + 7);
  // The same folder now stands in the place of the sessions, hence 4103 for audio.
  EXPECT_EQ(StorageStats::usage("/lib", "/models", "/nowhere"),
            (StorageStats::Usage{.audioBytes = 4103, .databaseBytes = 100, .logBytes = 0}));
}

}  // namespace
}  // namespace vorn
