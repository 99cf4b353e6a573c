#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "support/FileOwners.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

int errorOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const fs::filesystem_error& error) {
    return error.code().value();
  }
  return 0;
}

// One contract for the real file system and the fault injector with no fault set, so the
// one tests use cannot drift from the one the application uses.
class FileIOContract : public ::testing::TestWithParam<bool> {
 protected:
  FileIO& io() { return GetParam() ? static_cast<FileIO&>(faulty_) : FileIO::system(); }
  TempFolder folder_;
  FaultyFileIO faulty_;
};

TEST_P(FileIOContract, OpenModesWriteWhereTheySay) {
  fs::path file = folder_.path() / "a.bin";
  EXPECT_EQ(errorOf([&] { io().open(file, FileIO::Open::append); }), ENOENT);
  EXPECT_EQ(errorOf([&] { io().open(file, FileIO::Open::update); }), ENOENT);

  auto out = io().open(file, FileIO::Open::createNew);
  out->write("hello");
  out->close();
  EXPECT_EQ(errorOf([&] { io().open(file, FileIO::Open::createNew); }), EEXIST);

  auto appending = io().open(file, FileIO::Open::appendOrCreate);
  appending->write(" world");
  appending->writeAt(0, "J");  // writeAt goes where it is told, also in append mode
  appending->write("!");
  EXPECT_EQ(appending->size(), 12u);
  appending->close();
  EXPECT_EQ(readFile(file), "Jello world!");

  auto updating = io().open(file, FileIO::Open::update);
  updating->writeAt(12, "?");
  updating->truncate(5);
  updating->flush();
  updating->fullSync();
  updating->close();
  EXPECT_EQ(readFile(file), "Jello");

  auto fresh = io().open(file, FileIO::Open::truncate);
  fresh->close();
  EXPECT_EQ(readFile(file), "");
}

TEST_P(FileIOContract, NewFilesHaveTheirPermissionsFromTheStart) {
  ::umask(022);
  fs::path file = folder_.path() / "secret";
  io().open(file, FileIO::Open::createNew, 0600)->close();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  io().replaceAtomically(folder_.path() / "keys.json", "{}", 0600);
  ASSERT_EQ(::stat((folder_.path() / "keys.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  io().createDirectories(folder_.path() / "x/y", 0700);
  ASSERT_EQ(::stat((folder_.path() / "x/y").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  io().createDirectories(folder_.path() / "x/y", 0700);  // existing is fine
  writeFile(folder_.path() / "plain", "x");
  EXPECT_EQ(errorOf([&] { io().createDirectories(folder_.path() / "plain/sub"); }), ENOTDIR);
}

TEST_P(FileIOContract, WhatItCreatesIsPrivateUnlessTheCallerSharesIt) {
  testing::ScopedUmask mask(002);
  const fs::path root = folder_.path();
  io().open(root / "file", FileIO::Open::truncate)->close();
  io().createDirectories(root / "a/b");
  io().replaceAtomically(root / "a/b/replaced", "x");
  io().copy(root / "file", root / "copy");
  io().copy(root / "file", root / "export", kSharedFileMode);
  io().createDirectories(root / "exports", kSharedFolderMode);
  const std::pair<const char*, mode_t> rows[] = {{"file", 0600},       {"a", 0700},      {"a/b", 0700},
                                                 {"a/b/replaced", 0600}, {"copy", 0600},   {"export", 0664},
                                                 {"exports", 0775}};
  for (const auto& [name, mode] : rows) EXPECT_EQ(testing::modeOf(root / name), mode) << name;
}

TEST_P(FileIOContract, RenameCopyMoveAndRemove) {
  fs::path a = folder_.path() / "a", b = folder_.path() / "b";
  writeFile(a, std::string(3 << 20, 'x'));
  io().copy(a, b);
  EXPECT_EQ(readFile(b), readFile(a));
  writeFile(a, "new");
  io().rename(a, b);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(readFile(b), "new");
  io().move(b, a);
  EXPECT_EQ(readFile(a), "new");
  EXPECT_NE(errorOf([&] { io().copy(folder_.path(), b); }), 0);  // a folder is no file

  writeFile(folder_.path() / "tree/sub/f", "1");
  fs::create_symlink(a, folder_.path() / "tree/link");
  io().removeTree(folder_.path() / "tree");
  EXPECT_FALSE(fs::exists(folder_.path() / "tree"));
  EXPECT_TRUE(fs::exists(a));  // the link went, not what it pointed to
  io().remove(a);
  io().remove(a);  // already gone: no error
  io().removeTree(folder_.path() / "missing");
  EXPECT_GT(io().availableCapacity(folder_.path()), 0u);
}

// A managed folder ("pack") holding a link to a folder outside it ("sub") and a link in a
// file's place ("file.bin"): every operation below the folder works on real entries,
// and none reaches through a link.
TEST_P(FileIOContract, PathsBelowAFolderFollowNoLink) {
  const fs::path pack = folder_.path() / "pack", outside = folder_.path() / "outside";
  writeFile(outside / "w.bin", "outside");
  writeFile(outside / "f.bin", "outside too");
  fs::create_directories(pack);
  fs::create_symlink(outside, pack / "sub");
  fs::create_symlink(outside / "f.bin", pack / "file.bin");
  const auto below = [&](const char* relative) { return PathBelow(pack, relative); };

  const struct {
    const char* name;
    std::function<void()> step;
    int error;
  } refused[] = {
      {"open in a linked folder", [&] { io().openBelow(below("sub/new.bin"), FileIO::Open::appendOrCreate); }, ELOOP},
      {"open a link", [&] { io().openBelow(below("file.bin"), FileIO::Open::appendOrCreate); }, ELOOP},
      {"make a folder in a linked one", [&] { io().createDirectoriesBelow(below("sub/deeper")); }, ELOOP},
      {"remove in a linked folder", [&] { io().removeBelow(below("sub/w.bin")); }, ELOOP},
      {"rename into a linked folder", [&] { io().renameBelow(below("real.bin"), below("sub/w.bin")); }, ELOOP},
      {"read in a linked folder", [&] { ReadableFile file(below("sub/w.bin")); }, ELOOP},
      {"read a link", [&] { ReadableFile file(below("file.bin")); }, ELOOP},
      {"a file in a folder's place", [&] { io().openBelow(below("real.bin/x"), FileIO::Open::truncate); }, ENOTDIR},
      {"leading out", [&] { io().openBelow(below("../escape.bin"), FileIO::Open::truncate); }, EINVAL},
      {"absolute", [&] { io().removeBelow(PathBelow(pack, outside / "w.bin")); }, EINVAL},
  };
  writeFile(pack / "real.bin", "real");
  for (const auto& row : refused) EXPECT_EQ(errorOf(row.step), row.error) << row.name;
  EXPECT_EQ(readFile(outside / "w.bin"), "outside");
  EXPECT_EQ(readFile(outside / "f.bin"), "outside too");
  EXPECT_FALSE(fs::exists(outside / "new.bin"));
  EXPECT_FALSE(fs::exists(outside / "deeper"));
  EXPECT_FALSE(fs::exists(folder_.path() / "escape.bin"));
  EXPECT_EQ(regularFileSize(below("sub/w.bin")), std::nullopt);
  EXPECT_EQ(regularFileSize(below("file.bin")), std::nullopt);

  // Real folders and files below it work as their plain forms do.
  io().createDirectoriesBelow(below("a/b"));
  auto out = io().openBelow(below("a/b/c.bin.partial"), FileIO::Open::appendOrCreate);
  out->write("abc");
  out->close();
  EXPECT_EQ(regularFileSize(below("a/b/c.bin.partial")), 3u);
  io().renameBelow(below("a/b/c.bin.partial"), below("a/b/c.bin"));
  EXPECT_EQ(ReadableFile(below("a/b/c.bin")).readAll(), "abc");
  io().removeBelow(below("a/b/c.bin"));
  io().removeBelow(below("a/b/c.bin"));  // already gone: no error
  io().removeBelow(below("missing/c.bin"));
  EXPECT_FALSE(fs::exists(pack / "a/b/c.bin"));
  // A link in the path's own place is removed itself, and a rename replaces it.
  io().removeBelow(below("file.bin"));
  EXPECT_FALSE(fs::is_symlink(pack / "file.bin"));
  fs::create_symlink(outside / "f.bin", pack / "file.bin");
  io().renameBelow(below("real.bin"), below("file.bin"));
  EXPECT_FALSE(fs::is_symlink(pack / "file.bin"));
  EXPECT_EQ(readFile(pack / "file.bin"), "real");
  EXPECT_EQ(readFile(outside / "f.bin"), "outside too");
}

INSTANTIATE_TEST_SUITE_P(RealAndFaulty, FileIOContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Faulty" : "Real"; });

TEST(FaultyFileIOTest, TheNthWriteFailsShortAndTheDiskStaysFull) {
  TempFolder folder;
  FaultyFileIO io;
  io.failWriteAt = 2;
  io.shortWriteBytes = 3;
  io.failingFromThenOn = true;
  auto out = io.open(folder.path() / "f", FileIO::Open::truncate);
  out->write("first");
  EXPECT_EQ(errorOf([&] { out->write("second"); }), ENOSPC);
  EXPECT_EQ(out->size(), 8u);  // "first" + "sec"
  EXPECT_EQ(errorOf([&] { out->write("third"); }), ENOSPC);
  out->truncate(5);
  io.failWriteAt = 0;  // space came back
  out->write("!");
  out->close();
  EXPECT_EQ(readFile(folder.path() / "f"), "first!");
  EXPECT_EQ(io.writes(), 4);
}

TEST(FaultyFileIOTest, AFailedAtomicReplaceOrCopyLeavesTheOldFile) {
  TempFolder folder;
  fs::path file = folder.path() / "state.json";
  writeFile(file, "old");
  for (int kind = 0; kind < 3; ++kind) {
    FaultyFileIO io;
    (kind == 0 ? io.failWriteAt : kind == 1 ? io.failSyncAt : io.failRenameAt) = 1;
    EXPECT_EQ(errorOf([&] { io.replaceAtomically(file, "new"); }), ENOSPC) << kind;
    EXPECT_EQ(readFile(file), "old") << kind;
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1) << kind;
  }
  FaultyFileIO io;
  io.failWriteAt = 2;
  writeFile(folder.path() / "big", std::string(3 << 20, 'b'));
  EXPECT_EQ(errorOf([&] { io.copy(folder.path() / "big", folder.path() / "copy"); }), ENOSPC);
  EXPECT_FALSE(fs::exists(folder.path() / "copy"));
}

TEST(FaultyFileIOTest, OpensAndRemovalsFailWithTheChosenError) {
  TempFolder folder;
  FaultyFileIO io;
  io.failOpenAt = 1;
  io.failRemoveAt = 1;
  io.error = EACCES;
  EXPECT_EQ(errorOf([&] { io.open(folder.path() / "f", FileIO::Open::truncate); }), EACCES);
  EXPECT_FALSE(fs::exists(folder.path() / "f"));
  writeFile(folder.path() / "g", "x");
  EXPECT_EQ(errorOf([&] { io.remove(folder.path() / "g"); }), EACCES);
  EXPECT_TRUE(fs::exists(folder.path() / "g"));
  ScopedFileIO scoped(io);
  EXPECT_EQ(&FileIO::current(), &io);
}

}  // namespace
}  // namespace vorn
