#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "support/FileOwners.hpp"
#include "support/Files.hpp"
#include "support/LogCapture.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
using testing::writeFile;

TEST(FileUserDefaults, DefaultFileFollowsXdgConfigHome) {
  struct Row {
    const char* name;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Row rows[] = {
      {"unset", std::nullopt, "/home/fake/.config/vorn/defaults.json"},
      {"absolute", "/srv/config", "/srv/config/vorn/defaults.json"},
      {"empty", "", "/home/fake/.config/vorn/defaults.json"},
      {"relative is ignored", "config", "/home/fake/.config/vorn/defaults.json"},
  };
  for (const auto& row : rows) {
    FakeProcessInfo process;
    if (row.xdg) process.variables["XDG_CONFIG_HOME"] = *row.xdg;
    EXPECT_EQ(FileUserDefaults::defaultFile(process), row.expected) << row.name;
  }
}

TEST(FileUserDefaults, ReadsWhatAnotherWriterLeftAndSeesLaterChanges) {
  testing::TempFolder folder;
  fs::path file = folder.path() / "defaults.json";
  writeFile(file, R"({"vorn.exportFormat":"TXT","vorn.notifications":false})");
  FileUserDefaults store(file);
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("TXT"));

  // The host application rewrites the file while the store is in use.
  writeFile(file, R"({"vorn.exportFormat":"txt","vorn.liveCaptions":true,"padding":"changes the size"})");
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("txt"));
  EXPECT_EQ(store.object("vorn.notifications"), std::nullopt);

  fs::remove(file);
  EXPECT_EQ(store.object("vorn.exportFormat"), std::nullopt);
}

TEST(FileUserDefaults, WritesOneJsonObjectAtomicallyAndKeepsOtherKeys) {
  testing::TempFolder folder;
  fs::path file = folder.path() / "nested" / "vorn" / "defaults.json";
  writeFile(file, R"({"vorn.someoneElse":{"a":[1,2]}})");
  {
    FileUserDefaults store(file);
    store.set("vorn.searchHistory", nlohmann::json::array({"budget", "roadmap"}));
  }
  nlohmann::json onDisk = nlohmann::json::parse(readFile(file));
  EXPECT_EQ(onDisk, (nlohmann::json{{"vorn.someoneElse", {{"a", {1, 2}}}},
                                    {"vorn.searchHistory", {"budget", "roadmap"}}}));
  // Nothing is left behind besides the file itself.
  std::vector<fs::path> entries(fs::directory_iterator(file.parent_path()), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{file});

  // A second store (another process) reads the same values.
  FileUserDefaults again(file);
  EXPECT_EQ(again.object("vorn.searchHistory"), nlohmann::json::array({"budget", "roadmap"}));
}

TEST(FileUserDefaults, UnreadableContentReadsAsEmptyAndIsReplacedOnWrite) {
  const std::pair<const char*, std::string> rows[] = {
      {"not json", "{ this is not json"},
      {"an array", "[1,2,3]"},
      {"a string", "\"vorn\""},
      {"empty file", ""},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"deeply nested under a key", "{\"k\":" + std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const auto& [name, content] : rows) {
    testing::TempFolder folder;
    fs::path file = folder.path() / "defaults.json";
    writeFile(file, content);
    FileUserDefaults store(file);
    EXPECT_EQ(store.object("k"), std::nullopt) << name;
    store.set("vorn.notifications", true);
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), (nlohmann::json{{"vorn.notifications", true}})) << name;
  }
}

TEST(FileUserDefaults, APassingReadErrorSetsNothingAsideAndKeepsTheChangeForTheNextGoodRead) {
  const std::pair<const char*, int> rows[] = {
      {"descriptors exhausted", EMFILE}, {"system file table full", ENFILE}, {"no memory", ENOMEM},
      {"interrupted", EINTR},            {"try again", EAGAIN},              {"I/O error", EIO},
  };
  const std::string healthy = R"({"vorn.notifications":false,"vorn.exportFormat":"txt","vorn.liveCaptions":false})";
  for (const auto& [name, error] : rows) {
    SCOPED_TRACE(name);
    testing::LogCapture log;
    testing::TempFolder folder;
    const fs::path file = folder.path() / "defaults.json";
    writeFile(file, healthy);
    FileUserDefaults store(file);
    {
      FaultyFileIO io;
      io.failReadAt = 1;
      io.failingFromThenOn = true;
      io.error = error;
      ScopedFileIO scoped(io);
      EXPECT_EQ(store.object("vorn.notifications"), std::nullopt);
      store.set("vorn.liveCaptions", true);
      store.remove("vorn.exportFormat");
      EXPECT_EQ(store.object("vorn.liveCaptions"), nlohmann::json(true)) << "the change shows meanwhile";
      EXPECT_EQ(store.object("vorn.exportFormat"), std::nullopt);
      EXPECT_GE(io.reads(), 4) << "every call tries the file again";
      EXPECT_EQ(readFile(file), healthy) << "the settings are neither reset nor written over";
      // The host application changes another setting while this store cannot read.
      writeFile(file, R"({"vorn.notifications":true,"vorn.exportFormat":"txt","vorn.liveCaptions":false})");
    }
    std::vector<fs::path> entries(fs::directory_iterator(folder.path()), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{file}) << "nothing set aside";

    // Once the file reads again, its settings show with the changes laid over them, and
    // the whole is written: the next launch reads the same.
    const nlohmann::json expected = {{"vorn.notifications", true}, {"vorn.liveCaptions", true}};
    EXPECT_EQ(store.object("vorn.notifications"), nlohmann::json(true));
    EXPECT_EQ(store.object("vorn.liveCaptions"), nlohmann::json(true));
    EXPECT_EQ(store.object("vorn.exportFormat"), std::nullopt) << "a removed key stays removed";
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), expected);
    FileUserDefaults nextLaunch(file);
    EXPECT_EQ(nextLaunch.object("vorn.liveCaptions"), nlohmann::json(true));
    EXPECT_EQ(nextLaunch.object("vorn.exportFormat"), std::nullopt);

    // Each deferred change was logged once, naming the file and no key or value.
    const std::string lines = log.file();
    int deferred = 0;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || event.value("event", "") != "settings.writeDeferred") continue;
      ++deferred;
      for (const char* member : {"ts", "level", "category", "event"}) event.erase(member);
      EXPECT_EQ(event, (nlohmann::json{{"file", "*.json"}}));
    }
    EXPECT_EQ(deferred, 2) << lines;
  }

  // A failure after a good read keeps what was read, even when the file has changed since.
  testing::TempFolder folder;
  const fs::path file = folder.path() / "defaults.json";
  writeFile(file, healthy);
  FileUserDefaults store(file);
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("txt"));
  writeFile(file, R"({"vorn.exportFormat":"markdown","padding":"another size"})");
  FaultyFileIO io;
  io.failReadAt = 1;
  io.error = EMFILE;
  ScopedFileIO scoped(io);
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("txt"));
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("markdown"));
}

// How many changes were reported deferred in the captured log.
int deferredWrites(const testing::LogCapture& log) {
  int count = 0;
  std::istringstream in(log.file());
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.value("event", "") == "settings.writeDeferred") ++count;
  }
  return count;
}

std::vector<fs::path> entriesOf(const fs::path& folder) {
  std::vector<fs::path> entries(fs::directory_iterator(folder), fs::directory_iterator{});
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Every way looking at or reading the file can fail. Only ENOENT and ENOTDIR say there is
// no file; any other failure says nothing of what it holds.
struct LookFailure {
  const char* name;
  int error;
  bool missing;
};
constexpr LookFailure kLookFailures[] = {
    {"EIO", EIO, false},         {"EACCES", EACCES, false},       {"ELOOP", ELOOP, false},
    {"ENOMEM", ENOMEM, false},   {"EOVERFLOW", EOVERFLOW, false}, {"ETIMEDOUT", ETIMEDOUT, false},
    {"ENOENT", ENOENT, true},    {"ENOTDIR", ENOTDIR, true},
};

const std::string kTwoKeys = R"({"vorn.notifications":false,"vorn.exportFormat":"txt"})";

TEST(FileUserDefaults, OnlyAMissingFileReadsAsEmptyAndAnyOtherFailureWritesNothing) {
  for (const bool atLook : {true, false}) {
    for (const LookFailure& row : kLookFailures) {
      SCOPED_TRACE(std::string(atLook ? "stat" : "read") + " fails with " + row.name + ", then set");
      testing::LogCapture log;
      testing::TempFolder folder;
      const fs::path file = folder.path() / "defaults.json";
      writeFile(file, kTwoKeys);
      FileUserDefaults store(file);
      FaultyFileIO io;
      io.error = row.error;
      (atLook ? io.failStatAt : io.failReadAt) = 1;
      ScopedFileIO scoped(io);

      store.set("vorn.liveCaptions", true);
      EXPECT_EQ(entriesOf(folder.path()), std::vector<fs::path>{file}) << "nothing set aside";
      if (row.missing) {
        // Told that there is no file, the store starts one with the change.
        EXPECT_EQ(nlohmann::json::parse(readFile(file)), (nlohmann::json{{"vorn.liveCaptions", true}}));
        EXPECT_EQ(deferredWrites(log), 0);
        continue;
      }
      EXPECT_EQ(readFile(file), kTwoKeys) << "the settings are neither reset nor written over";
      EXPECT_EQ(deferredWrites(log), 1);
      EXPECT_EQ(store.object("vorn.liveCaptions"), nlohmann::json(true)) << "the change shows meanwhile";

      // The file reads again: its settings show, and the change is written over them.
      EXPECT_EQ(store.object("vorn.notifications"), nlohmann::json(false));
      EXPECT_EQ(nlohmann::json::parse(readFile(file)),
                (nlohmann::json{{"vorn.notifications", false}, {"vorn.exportFormat", "txt"}, {"vorn.liveCaptions", true}}));
    }
  }
}

TEST(FileUserDefaults, APendingChangeIsNeverLaidOverAFileThatCouldNotBeLookedAt) {
  for (const LookFailure& row : kLookFailures) {
    if (row.missing) continue;
    SCOPED_TRACE(std::string("a deferred change, then stat fails with ") + row.name + ", then a read");
    testing::TempFolder folder;
    const fs::path file = folder.path() / "defaults.json";
    writeFile(file, kTwoKeys);
    FileUserDefaults store(file);
    FaultyFileIO io;
    io.error = EIO;
    io.failReadAt = 1;
    ScopedFileIO scoped(io);
    store.set("vorn.liveCaptions", true);
    ASSERT_EQ(readFile(file), kTwoKeys);

    io.error = row.error;
    io.failStatAt = io.stats() + 1;
    EXPECT_EQ(store.object("vorn.liveCaptions"), nlohmann::json(true));
    EXPECT_EQ(readFile(file), kTwoKeys) << "a plain read writes nothing it could not lay over the file";

    EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("txt"));
    EXPECT_EQ(nlohmann::json::parse(readFile(file)),
              (nlohmann::json{{"vorn.notifications", false}, {"vorn.exportFormat", "txt"}, {"vorn.liveCaptions", true}}));
  }
}

TEST(FileUserDefaults, AFolderAboveTheFileThatCannotBeSearchedIsNoMissingFile) {
  // A real EACCES from stat, for root too: the folder above the file lets no one search
  // it, and the thread that uses the store meanwhile gives up root's override.
  testing::TempFolder folder;
  const fs::path closed = folder.path() / "closed";
  const fs::path file = closed / "defaults.json";
  writeFile(file, kTwoKeys);
  FileUserDefaults store(file);
  ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
  std::optional<nlohmann::json> seen;
  std::thread([&] {
    testing::dropReadOverride();
    store.set("vorn.liveCaptions", true);
    seen = store.object("vorn.liveCaptions");
  }).join();
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  EXPECT_EQ(seen, nlohmann::json(true)) << "the change shows in this process";
  EXPECT_EQ(readFile(file), kTwoKeys);

  EXPECT_EQ(store.object("vorn.notifications"), nlohmann::json(false));
  EXPECT_EQ(nlohmann::json::parse(readFile(file)),
            (nlohmann::json{{"vorn.notifications", false}, {"vorn.exportFormat", "txt"}, {"vorn.liveCaptions", true}}));
  EXPECT_EQ(entriesOf(closed), std::vector<fs::path>{file});
}

TEST(FileUserDefaults, ALaterChangeReplacesAPendingOneWhetherOrNotItsWriteSucceeds) {
  struct Row {
    const char* name;
    std::function<void(FileUserDefaults&)> change;
    std::optional<nlohmann::json> expected;
  };
  const Row rows[] = {
      {"remove", [](FileUserDefaults& store) { store.remove("vorn.exportFormat"); }, std::nullopt},
      {"set again", [](FileUserDefaults& store) { store.set("vorn.exportFormat", "markdown"); }, "markdown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("a deferred change whose write fails, then ") + row.name +
                 ", then a read after an outside edit");
    testing::TempFolder folder;
    const fs::path file = folder.path() / "defaults.json";
    writeFile(file, kTwoKeys);
    FileUserDefaults store(file);
    FaultyFileIO io;
    io.error = EIO;
    io.failReadAt = 1;
    ScopedFileIO scoped(io);
    store.set("vorn.exportFormat", "pdf");

    // The file reads again, but the disk is full: the deferred change is laid over it and
    // its write fails; so does the write of the later change.
    io.failReadAt = 0;
    io.error = ENOSPC;
    io.failWriteAt = io.writes() + 1;
    io.failingFromThenOn = true;
    EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("pdf"));
    row.change(store);
    EXPECT_EQ(store.object("vorn.exportFormat"), row.expected);
    EXPECT_EQ(readFile(file), kTwoKeys);

    // Space comes back; the host application changes another setting, so the file is read
    // again and the pending change laid over it.
    io.reset();
    writeFile(file, R"({"vorn.notifications":true,"vorn.exportFormat":"txt","vorn.liveCaptions":false})");
    EXPECT_EQ(store.object("vorn.exportFormat"), row.expected);
    nlohmann::json written = {{"vorn.notifications", true}, {"vorn.liveCaptions", false}};
    if (row.expected) written["vorn.exportFormat"] = *row.expected;
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), written);
    EXPECT_EQ(FileUserDefaults(file).object("vorn.exportFormat"), row.expected);
  }
}

TEST(FileUserDefaults, InvalidUtf8IsStoredAsReplacementCharacter) {
  testing::TempFolder folder;
  fs::path file = folder.path() / "defaults.json";
  FileUserDefaults store(file);
  store.set("vorn.searchHistory", nlohmann::json::array({std::string("ab\xff")}));
  FileUserDefaults again(file);
  EXPECT_EQ(again.object("vorn.searchHistory"), nlohmann::json::array({"ab\xEF\xBF\xBD"}));
}

TEST(FileUserDefaults, ConcurrentWritersLoseNoChange) {
  testing::TempFolder folder;
  fs::path file = folder.path() / "defaults.json";
  FileUserDefaults store(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (int i = 0; i < 20; ++i) store.set("vorn.k" + std::to_string(t) + "." + std::to_string(i), i);
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(nlohmann::json::parse(readFile(file)).size(), 80u);
}

TEST(FileUserDefaults, UnwritableLocationKeepsTheChangeForThisProcess) {
  testing::TempFolder folder;
  // A plain file where the folder should be: no one, root included, can create the store.
  writeFile(folder.path() / "blocker", "");
  FileUserDefaults store(folder.path() / "blocker" / "defaults.json");
  store.set("vorn.notifications", false);
  EXPECT_EQ(store.object("vorn.notifications"), nlohmann::json(false));
  store.remove("vorn.notifications");
  EXPECT_EQ(store.object("vorn.notifications"), std::nullopt);
}

}  // namespace
}  // namespace vorn
