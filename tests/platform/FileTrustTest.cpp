// Files gathered for someone else (FileTrust::ownFileOnly, ListedKinds::ownFilesOnly) and
// folders made private after the fact (makePrivate), against what another local user can
// put in a folder they may write: links to the user's secrets, files and folders of
// their own. Rows that give a file to another user need root, which CI runs as.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileSystem.hpp"
#include "Platform/FolderListing.hpp"
#include "support/FileOwners.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::TempFolder;
using testing::writeFile;

// The errno a ReadableFile of `file` fails with; 0 when it opens.
int openError(const fs::path& file, FileTrust trust) {
  try {
    ReadableFile opened(file, trust);
    return 0;
  } catch (const fs::filesystem_error& error) {
    return error.code().value();
  }
}

fs::path folderWithMode(const TempFolder& temp, const std::string& name, mode_t mode) {
  const fs::path folder = temp.folder(name);
  fs::permissions(folder, static_cast<fs::perms>(mode));
  return folder;
}

// A layout of what a gathering reader meets: the user's own report, and beside it what
// another user planted.
class Gathering : public ::testing::Test {
 protected:
  Gathering() {
    own = temp.write("reports/Vorn-1.ips", "report");
    secret = temp.write("keychain/items.json", "sk-secret");
    fs::create_symlink(secret, temp / "reports/Vorn-key.ips");
    fs::create_symlink("/etc/passwd", temp / "reports/Vorn-passwd.ips");
    fs::create_symlink(temp / "gone", temp / "reports/Vorn-dangling.ips");
    temp.folder("reports/Vorn-folder.ips");
    ::mkfifo((temp / "reports/Vorn-fifo.ips").c_str(), 0600);
    fs::create_symlink(temp / "reports", temp / "linked");
  }

  testing::ScopedUmask mask{022};  // the folders as most users' umask makes them
  TempFolder temp;
  fs::path own;
  fs::path secret;
};

TEST_F(Gathering, AnOwnFileOnlyReaderTakesTheUsersRegularFileAndNothingPlanted) {
  const bool root = ::geteuid() == 0;
  writeFile(folderWithMode(temp, "shared", 0775) / "Vorn-1.ips", "x");
  writeFile(folderWithMode(temp, "open", 0777) / "Vorn-1.ips", "x");
  writeFile(folderWithMode(temp, "sticky", 01777) / "Vorn-1.ips", "x");
  struct Row {
    const char* what;
    fs::path file;
    int error;
  };
  const std::vector<Row> rows = {
      {"the user's own file", own, 0},
      {"a link to the key file", temp / "reports/Vorn-key.ips", ELOOP},
      {"a link to /etc/passwd", temp / "reports/Vorn-passwd.ips", ELOOP},
      {"a dangling link", temp / "reports/Vorn-dangling.ips", ELOOP},
      {"a folder", temp / "reports/Vorn-folder.ips", EISDIR},
      {"a FIFO", temp / "reports/Vorn-fifo.ips", EINVAL},
      {"a file through a linked folder", temp / "linked/Vorn-1.ips", ENOTDIR},
      {"a file in a group-writable folder", temp / "shared/Vorn-1.ips", EACCES},
      {"a file in a world-writable folder", temp / "open/Vorn-1.ips", EACCES},
      // A sticky folder open to all may be read only when it is root's, as /var/crash is.
      {"a file in a sticky world-writable folder", temp / "sticky/Vorn-1.ips", root ? 0 : EACCES},
  };
  for (const Row& row : rows) EXPECT_EQ(openError(row.file, FileTrust::ownFileOnly), row.error) << row.what;

  // The ordinary reader follows links, as before.
  EXPECT_EQ(openError(temp / "reports/Vorn-key.ips", FileTrust::followLinks), 0);
  ReadableFile read(own, FileTrust::ownFileOnly);
  EXPECT_EQ(read.readAll(), "report");
}

TEST_F(Gathering, FilesAndFoldersOfAnotherUserAreNotGathered) {
  const std::optional<uid_t> other = testing::otherUser();
  if (!other) GTEST_SKIP() << "giving a file to another user needs root";
  const fs::path theirs = temp.write("reports/Vorn-theirs.ips", "planted");
  ASSERT_TRUE(testing::giveTo(theirs, *other));
  const fs::path folder = temp.write("retired/Vorn-2.ips", "mine, in their folder").parent_path();
  ASSERT_TRUE(testing::giveTo(folder, *other));

  EXPECT_EQ(openError(theirs, FileTrust::ownFileOnly), EACCES);
  EXPECT_EQ(openError(folder / "Vorn-2.ips", FileTrust::ownFileOnly), EACCES);
  EXPECT_FALSE(listFolder(folder, ListedKinds::ownFilesOnly));
  const auto listed = listFolder(temp / "reports", ListedKinds::ownFilesOnly);
  ASSERT_TRUE(listed);
  for (const ListedEntry& entry : *listed) EXPECT_NE(entry.name, "Vorn-theirs.ips");
}

TEST_F(Gathering, AnOwnFilesListingHoldsOnlyTheUsersRegularFiles) {
  writeFile(temp / "reports/.Vorn-hidden.ips", "x");
  const auto listed = listFolder(temp / "reports", ListedKinds::ownFilesOnly);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "Vorn-1.ips");
  EXPECT_EQ(listed->front().size, 6);
  EXPECT_TRUE(listed->front().modified);
  // Everything is listed by the ordinary listing.
  EXPECT_EQ(listFolder(temp / "reports")->size(), 6u);

  EXPECT_FALSE(listFolder(temp / "linked", ListedKinds::ownFilesOnly)) << "a linked folder is not walked";
  EXPECT_FALSE(listFolder(folderWithMode(temp, "shared", 0775), ListedKinds::ownFilesOnly));
  EXPECT_FALSE(listFolder(temp / "missing", ListedKinds::ownFilesOnly));
}

TEST(MakePrivate, ClosesAWideFolderAndEverythingInItOnceAndFollowsNoLink) {
  testing::ScopedUmask mask(022);
  TempFolder temp;
  const fs::path root = temp.folder("library");
  const fs::path file = temp.write("library/vorn.sqlite", "db");
  const fs::path sub = temp.folder("library/sessions/A/audio");
  const fs::path track = temp.write("library/sessions/A/audio/track-mic-0000.caf", "caf");
  const fs::path tool = temp.write("library/tool", "#!");
  fs::permissions(tool, static_cast<fs::perms>(0755));
  const fs::path outside = temp.write("outside.txt", "not the library's");
  fs::create_symlink(outside, root / "link");
  ASSERT_EQ(modeOf(root), 0755u);
  ASSERT_EQ(modeOf(file), 0644u);

  EXPECT_EQ(makePrivate(root), 7u);  // library, sessions, A, audio, two files, the tool
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(sub), 0700u);
  EXPECT_EQ(modeOf(sub.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(track), 0600u);
  EXPECT_EQ(modeOf(tool), 0700u);
  EXPECT_EQ(modeOf(outside), 0644u) << "a link is not followed";

  // Private now: nothing more to do, and the walk is not made again.
  fs::permissions(file, static_cast<fs::perms>(0644));
  EXPECT_EQ(makePrivate(root), 0u);
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(makePrivate(temp / "missing"), 0u);
  EXPECT_EQ(makePrivate(root / "link"), 0u);
}

TEST(MakePrivate, LeavesWhatAnotherUserOwns) {
  const std::optional<uid_t> other = testing::otherUser();
  if (!other) GTEST_SKIP() << "giving a file to another user needs root";
  testing::ScopedUmask mask(022);
  TempFolder temp;
  const fs::path root = temp.folder("library");
  const fs::path theirs = temp.write("library/theirs", "x");
  ASSERT_TRUE(testing::giveTo(theirs, *other));
  EXPECT_EQ(makePrivate(root), 1u);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(theirs), 0644u);

  const fs::path notMine = temp.folder("notmine");
  fs::permissions(notMine, static_cast<fs::perms>(0755));
  ASSERT_TRUE(testing::giveTo(notMine, *other));
  EXPECT_EQ(makePrivate(notMine), 0u);
  EXPECT_EQ(modeOf(notMine), 0755u);
}

}  // namespace
}  // namespace vorn
