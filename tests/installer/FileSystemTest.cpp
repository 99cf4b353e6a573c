/*
 * Exercises whole-file reading, atomic replacement and the executable check on real files in a
 * temporary folder. The atomic write is judged by its content, its permissions and what else is
 * left in the folder, after success and after failure alike. Test files are mostly set up and read
 * back through the testing helpers, so a fault in the code under test can't hide itself.
 */
#include "Platform/FileSystem.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "installer/ProgramFiles.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::permissionsOf;
using testing::writeProgram;
using testing::writeFile;

// Sorted because directory_iterator promises no order; the result can then be compared with a
// fixed list.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileSystemTest, ReadFileReturnsEveryByteOrThrows) {
  testing::TempFolder root;
  // The length is given so that the zero byte does not end the string. With the 200000 bytes added
  // next, a reader that stops at a zero or takes just one small block comes back short.
  std::string bytes("a\0b\xff", 4);
  bytes += std::string(200000, 'x');
  writeFile(root.path() / "data", bytes);
  EXPECT_EQ(readFile(root.path() / "data"), bytes);
  writeFile(root.path() / "empty", "");
  EXPECT_EQ(readFile(root.path() / "empty"), "");
  EXPECT_THROW(readFile(root.path() / "missing"), fs::filesystem_error);
  // A folder can be opened on some systems, so it must fail like a missing file and not read as
  // empty.
  EXPECT_THROW(readFile(root.path()), fs::filesystem_error);
}

TEST(FileSystemTest, AtomicWriteCreatesAndReplacesLeavingNothingBeside) {
  testing::TempFolder root;
  fs::path file = root.path() / "config.json";
  // Under this mask an ordinarily created file would get 0644, so the 0600 below must come from
  // the writer. The mask belongs to the whole process and is therefore put back straight after the
  // write.
  mode_t previous = ::umask(022);
  writeFileAtomically(file, "first");
  ::umask(previous);
  EXPECT_EQ(testing::readFile(file), "first");
  EXPECT_EQ(permissionsOf(file), 0600u) << "a new file is the user's alone";

  writeFileAtomically(file, "second, longer than the first");
  EXPECT_EQ(testing::readFile(file), "second, longer than the first");
  // Empty content is a valid replacement, and none of the longer old text may remain.
  writeFileAtomically(file, "");
  EXPECT_EQ(testing::readFile(file), "");
  // Any temporary file left beside the target would show up in this list.
  EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"config.json"});
}

TEST(FileSystemTest, AtomicWriteKeepsPermissionsAndSymbolicLinks) {
  testing::TempFolder root;
  fs::path file = root.path() / "shared.json";
  writeFile(file, "old");
  ::chmod(file.c_str(), 0644);
  // The 0600 mode is for new files only; an existing file keeps the mode it had.
  writeFileAtomically(file, "new");
  EXPECT_EQ(testing::readFile(file), "new");
  EXPECT_EQ(permissionsOf(file), 0644u);

  // A configuration kept elsewhere and linked into place stays linked.
  fs::path link = root.path() / "link.json";
  fs::create_symlink(file, link);
  // Renaming onto the link's own path would replace the link with a plain file, so the write has
  // to land on the link's target.
  writeFileAtomically(link, "through the link");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testing::readFile(file), "through the link");
  EXPECT_EQ(permissionsOf(file), 0644u);
}

TEST(FileSystemTest, FailedAtomicWriteLeavesTheOldContent) {
  testing::TempFolder root;
  // Renaming a file over a folder that holds something fails at the last step.
  fs::path target = root.path() / "occupied";
  writeFile(target / "inside", "kept");
  // By this step the new content may already be in a temporary file, so the check on names also
  // proves that it is cleaned up.
  EXPECT_THROW(writeFileAtomically(target, "new"), fs::filesystem_error);
  EXPECT_EQ(testing::readFile(target / "inside"), "kept");
  EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"occupied"});

  // The writer does not create missing parent folders; callers must do that first.
  EXPECT_THROW(writeFileAtomically(root.path() / "no-such-folder/file", "new"), fs::filesystem_error);
  EXPECT_EQ(namesIn(root.path()), std::vector<std::string>{"occupied"});
}

// Links are followed: "link" counts because its target can be run, "dangling" fails because its
// target is absent. A folder is refused although folders usually carry execute bits.
TEST(FileSystemTest, ExecutableFileMeansARegularFileThatCanBeRun) {
  testing::TempFolder root;
  writeProgram(root.path() / "tool");
  writeProgram(root.path() / "text", 0644);
  fs::create_directories(root.path() / "folder");
  fs::create_symlink(root.path() / "tool", root.path() / "link");
  fs::create_symlink(root.path() / "gone", root.path() / "dangling");
  struct Row {
    const char* name;
    bool expected;
  };
  const Row rows[] = {{"tool", true},   {"text", false},     {"folder", false},
                      {"link", true},   {"dangling", false}, {"missing", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(isExecutableFile(root.path() / row.name), row.expected) << row.name;
  }
}

}  // namespace
}  // namespace vorn
