// The small files the core reads at start-up and on demand, replaced by things that are
// not small regular files: a FIFO (which a blocking open would wait on forever), a folder,
// a symbolic link to /dev/zero (endless) and a sparse file of three gigabytes, past the
// ceiling of the application's own files. Each reader
// answers at once, exactly as it answers for a file it cannot read.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Infra/MCP/MCPClientInstaller.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Models/VoiceprintStoreFile.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeWorkspace.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "Platform/UserDirectories.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

enum class Hostile { fifo, folder, linkToDevZero, sparseThreeGigabytes };

struct Kind {
  Hostile hostile;
  const char* name;
  int error;  // what readFile reports
};

const Kind kKinds[] = {
    {Hostile::fifo, "FIFO", EINVAL},
    {Hostile::folder, "folder", EISDIR},
    {Hostile::linkToDevZero, "link to /dev/zero", EINVAL},
    {Hostile::sparseThreeGigabytes, "sparse 3 GiB file", EFBIG},
};

// Puts the hostile thing at `path`, its folders made first.
void make(Hostile hostile, const fs::path& path) {
  fs::create_directories(path.parent_path());
  switch (hostile) {
    case Hostile::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case Hostile::folder: fs::create_directory(path); break;
    case Hostile::linkToDevZero: fs::create_symlink("/dev/zero", path); break;
    case Hostile::sparseThreeGigabytes:
      std::ofstream(path) << "{";
      fs::resize_file(path, std::uintmax_t{3} << 30);
      break;
  }
}

TEST(HostileFiles, ReadFileRefusesWhatIsNotASmallRegularFile) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    testing::TempFolder folder;
    const fs::path file = folder.path() / "file.json";
    make(kind.hostile, file);
    try {
      readFile(file, 1 << 20);
      ADD_FAILURE() << "read";
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code().value(), kind.error) << error.what();
    }
  }
  // A link to a regular file is followed; the cap counts bytes, not more.
  testing::TempFolder folder;
  std::ofstream(folder.path() / "real") << "12345";
  fs::create_symlink(folder.path() / "real", folder.path() / "link");
  EXPECT_EQ(readFile(folder.path() / "link", 5), "12345");
  EXPECT_THROW(readFile(folder.path() / "link", 4), fs::filesystem_error);
}

TEST(HostileFiles, EveryReaderTakesTheUnreadablePath) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    testing::TempFolder folder;
    const fs::path root = folder.path();

    make(kind.hostile, root / "voiceprints" / "store.json");
    EXPECT_EQ(VoiceprintStoreFile::load(root / "voiceprints" / "store.json", VoiceprintStoreFile::currentSpace),
              std::nullopt);

    make(kind.hostile, root / "mcp" / "state.json");
    EXPECT_EQ(MCPConsent::current(root), MCPConsent::State::off());
    EXPECT_THROW(MCPConsent::authorize(root), MCPConsent::ConsentError);

    make(kind.hostile, root / "defaults.json");
    FileUserDefaults defaults(root / "defaults.json");
    EXPECT_EQ(defaults.object("vorn.exportFormat"), std::nullopt);

    FakeProcessInfo process;
    process.home = root / "home";
    ScopedProcessInfo scopedProcess(process);
    FakeWorkspace workspace;
    ScopedWorkspace scopedWorkspace(workspace);
    make(kind.hostile, root / "home" / ".config" / "user-dirs.dirs");
    EXPECT_EQ(userDownloadsDirectory(process), std::nullopt);

    const MCPClient client(MCPClient::claudeCode);
    make(kind.hostile, client.configURL());
    EXPECT_TRUE(MCPClientInstaller::status(client).unreadableConfig);
    EXPECT_THROW(MCPClientInstaller::install(client), MCPClientInstaller::InstallError);
    EXPECT_THROW(MCPClientInstaller::remove(client), MCPClientInstaller::InstallError);
  }
}

}  // namespace
}  // namespace vorn
