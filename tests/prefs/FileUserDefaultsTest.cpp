/*
 * Drives a settings store kept in one JSON file through real temporary folders, with injected
 * failures of stat, read and write. A test plants a file, puts a store over it, arms faults
 * through a ScopedFileIO and compares what the store answers, what the disk holds and what was
 * logged. The failure tests share one rule: a change shows in the store at once, but goes to disk
 * only laid over content that was read, or when there is no file. Faults are armed by call number,
 * so one for the next call is the running count plus one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <thread>

#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeClock.hpp"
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
    // With nullopt the variable stays out of the fake environment; with "" it is there but empty.
    // These are two different inputs with the same result.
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

// The store may not answer from a stale copy: a rewrite or a removal of the file by someone else
// has to show at the next object() call.
TEST(FileUserDefaults, ReadsWhatAnotherWriterLeftAndSeesLaterChanges) {
  testing::TempFolder folder;
  fs::path file = folder.path() / "defaults.json";
  writeFile(file, R"({"vorn.exportFormat":"TXT","vorn.notifications":false})");
  FileUserDefaults store(file);
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("TXT"));

  // The host application rewrites the file while the store is in use.
  writeFile(file, R"({"vorn.exportFormat":"txt","vorn.liveCaptions":true,"padding":"changes the size"})");
  // The padding makes the second version longer than the first, so the two differ in size even if
  // both writes carry the same time stamp.
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("txt"));
  // The key was in the first version and is gone from the second. None here means the new content
  // replaces the old one instead of being merged into it.
  EXPECT_EQ(store.object("vorn.notifications"), std::nullopt);

  // A file that disappears reads as empty; the values read earlier are not kept for it.
  fs::remove(file);
  EXPECT_EQ(store.object("vorn.exportFormat"), std::nullopt);
}

TEST(FileUserDefaults, WritesOneJsonObjectAtomicallyAndKeepsOtherKeys) {
  testing::TempFolder folder;
  fs::path file = folder.path() / "nested" / "vorn" / "defaults.json";
  // This key is not one the store is asked to set. It has to be read and written back with the
  // change, or set() would wipe what another program saved.
  writeFile(file, R"({"vorn.someoneElse":{"a":[1,2]}})");
  {
    // The inner block ends the store's life before the file is examined, so whatever its
    // destructor does is part of what gets checked.
    FileUserDefaults store(file);
    store.set("vorn.searchHistory", nlohmann::json::array({"budget", "roadmap"}));
  }
  nlohmann::json onDisk = nlohmann::json::parse(readFile(file));
  // In this brace syntax a list made up of pairs that start with a string becomes an object, and
  // other lists become arrays. {"budget", "roadmap"} is therefore an array of two strings, while
  // {{"a", {1, 2}}} is an object.
  EXPECT_EQ(onDisk, (nlohmann::json{{"vorn.someoneElse", {{"a", {1, 2}}}},
                                    {"vorn.searchHistory", {"budget", "roadmap"}}}));
  // Nothing is left behind besides the file itself.
  std::vector<fs::path> entries(fs::directory_iterator(file.parent_path()), fs::directory_iterator{});
  // A temporary file used for the replacement and not renamed or removed would show up as a second
  // entry.
  EXPECT_EQ(entries, std::vector<fs::path>{file});

  // A second store (another process) reads the same values.
  FileUserDefaults again(file);
  EXPECT_EQ(again.object("vorn.searchHistory"), nlohmann::json::array({"budget", "roadmap"}));
}

// Content that was read but is no usable JSON object counts as no settings, and the next write
// replaces it whole. This differs from a failed read, which says nothing of the content and must
// leave the file alone. The two rows with 100000 brackets would exhaust the stack of code that
// handles nesting by unlimited recursion; the second of them has an object on the outside, so a
// look at the outermost type would not stop it.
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
    // The last row does hold a "k", and still none is expected: a file nested too deeply is
    // refused as a whole, not key by key.
    EXPECT_EQ(store.object("k"), std::nullopt) << name;
    store.set("vorn.notifications", true);
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), (nlohmann::json{{"vorn.notifications", true}})) << name;
  }
}

// These errors come from the state of the machine, not from the file, so the store has to keep its
// changes in memory and wait. The first part fails reads before any has succeeded; the second
// fails one after a good read.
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
      // Together with failReadAt = 1 this makes the first read and those after it fail until the
      // scope ends.
      io.failingFromThenOn = true;
      io.error = error;
      ScopedFileIO scoped(io);
      // The file says false, but nothing has been read yet, so the store has no value to give.
      EXPECT_EQ(store.object("vorn.notifications"), std::nullopt);
      store.set("vorn.liveCaptions", true);
      store.remove("vorn.exportFormat");
      EXPECT_EQ(store.object("vorn.liveCaptions"), nlohmann::json(true)) << "the change shows meanwhile";
      EXPECT_EQ(store.object("vorn.exportFormat"), std::nullopt);
      // Five store calls have been made by now. At least four failed reads among them show that a
      // failure is not remembered in place of a new try.
      EXPECT_GE(io.reads(), 4) << "every call tries the file again";
      // This helper still sees the file while the store's reads fail, so the check looks at the
      // real bytes and not through the injected fault.
      EXPECT_EQ(readFile(file), healthy) << "the settings are neither reset nor written over";
      // The host application changes another setting while this store cannot read.
      writeFile(file, R"({"vorn.notifications":true,"vorn.exportFormat":"txt","vorn.liveCaptions":false})");
    }
    std::vector<fs::path> entries(fs::directory_iterator(folder.path()), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{file}) << "nothing set aside";

    // Once the file reads again, its settings show with the changes laid over them, and
    // the whole is written: the next launch reads the same.
    const nlohmann::json expected = {{"vorn.notifications", true}, {"vorn.liveCaptions", true}};
    // True comes from the host's edit made during the failure; the older content had false. The
    // pending changes must be laid over the file as it is now, not over an earlier copy.
    EXPECT_EQ(store.object("vorn.notifications"), nlohmann::json(true));
    EXPECT_EQ(store.object("vorn.liveCaptions"), nlohmann::json(true));
    EXPECT_EQ(store.object("vorn.exportFormat"), std::nullopt) << "a removed key stays removed";
    // No set() or remove() was called since the reads recovered, so it was a plain object() call
    // that wrote the file.
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), expected);
    FileUserDefaults nextLaunch(file);
    EXPECT_EQ(nextLaunch.object("vorn.liveCaptions"), nlohmann::json(true));
    EXPECT_EQ(nextLaunch.object("vorn.exportFormat"), std::nullopt);

    // Each deferred change was logged once, naming the file and no key or value.
    const std::string lines = log.file();
    int deferred = 0;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, a line that is no JSON comes back as discarded and is skipped,
      // instead of ending the test with a throw.
      nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || event.value("event", "") != "settings.writeDeferred") continue;
      ++deferred;
      // What is left after the common fields are gone must be the masked file name alone, so a key
      // or value slipping into the event fails the comparison. The level is dropped too and is not
      // checked here.
      for (const char* member : {"ts", "level", "category", "event"}) event.erase(member);
      EXPECT_EQ(event, (nlohmann::json{{"file", "*.json"}}));
    }
    // One event for the set and one for the remove. The reads in between and the later successful
    // write add none.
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
  // Without failingFromThenOn this is a single failure: read 1 fails and read 2 works. That is why
  // the two identical calls below first give the old "txt" and then the new "markdown".
  io.failReadAt = 1;
  io.error = EMFILE;
  ScopedFileIO scoped(io);
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("txt"));
  EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("markdown"));
}

// The events of one name in the captured log, without the fields every event has.
std::vector<nlohmann::json> eventsNamed(const testing::LogCapture& log, std::string_view name) {
  std::vector<nlohmann::json> events;
  std::istringstream in(log.file());
  for (std::string line; std::getline(in, line);) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    // Lines that do not parse are passed over, as are events of another name.
    if (event.is_discarded() || event.value("event", "") != name) continue;
    // The level stays in, unlike the time stamp and category, so callers can tell a warning from
    // an error.
    for (const char* member : {"ts", "category", "event"}) event.erase(member);
    events.push_back(std::move(event));
  }
  return events;
}

// How many changes were reported deferred in the captured log.
int deferredWrites(const testing::LogCapture& log) {
  return static_cast<int>(eventsNamed(log, "settings.writeDeferred").size());
}

// A directory iterator gives entries in no fixed order; sorting makes the result comparable with a
// written-out list.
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
  // True where the error means there is no file, so the store may start a new one. False means the
  // settings may well exist and must not be written over.
  bool missing;
};
constexpr LookFailure kLookFailures[] = {
    {"EIO", EIO, false},         {"EACCES", EACCES, false},       {"ELOOP", ELOOP, false},
    {"ENOMEM", ENOMEM, false},   {"EOVERFLOW", EOVERFLOW, false}, {"ETIMEDOUT", ETIMEDOUT, false},
    {"ENOENT", ENOENT, true},    {"ENOTDIR", ENOTDIR, true},
};

// It has no vorn.liveCaptions, so finding that key on disk later proves that the test's own change
// was written.
const std::string kTwoKeys = R"({"vorn.notifications":false,"vorn.exportFormat":"txt"})";

TEST(FileUserDefaults, OnlyAMissingFileReadsAsEmptyAndAnyOtherFailureWritesNothing) {
  // The same errors are tried at both steps of reaching the file, stat and read: 2 times 8 rows
  // make 16 runs, each with its own folder and store.
  for (const bool atLook : {true, false}) {
    for (const LookFailure& row : kLookFailures) {
      SCOPED_TRACE(std::string(atLook ? "stat" : "read") + " fails with " + row.name + ", then set");
      testing::LogCapture log;
      testing::TempFolder folder;
      const fs::path file = folder.path() / "defaults.json";
      writeFile(file, kTwoKeys);
      FileUserDefaults store(file);
      FaultyFileIO io;
      // The conditional below picks a member to assign to, so the 1 lands in failStatAt or in
      // failReadAt. One call fails and the following ones work again.
      io.error = row.error;
      (atLook ? io.failStatAt : io.failReadAt) = 1;
      ScopedFileIO scoped(io);

      store.set("vorn.liveCaptions", true);
      EXPECT_EQ(entriesOf(folder.path()), std::vector<fs::path>{file}) << "nothing set aside";
      if (row.missing) {
        // Told that there is no file, the store starts one with the change.
        EXPECT_EQ(nlohmann::json::parse(readFile(file)), (nlohmann::json{{"vorn.liveCaptions", true}}));
        // The set went straight to disk, so nothing was deferred. The two old keys are gone,
        // because the store was told there was no file to keep them from.
        EXPECT_EQ(deferredWrites(log), 0);
        continue;
      }
      EXPECT_EQ(readFile(file), kTwoKeys) << "the settings are neither reset nor written over";
      EXPECT_EQ(deferredWrites(log), 1);
      // The one armed failure was used up by the set, so from this call on the store can reach the
      // file again.
      EXPECT_EQ(store.object("vorn.liveCaptions"), nlohmann::json(true)) << "the change shows meanwhile";

      // The file reads again: its settings show, and the change is written over them.
      EXPECT_EQ(store.object("vorn.notifications"), nlohmann::json(false));
      EXPECT_EQ(nlohmann::json::parse(readFile(file)),
                (nlohmann::json{{"vorn.notifications", false}, {"vorn.exportFormat", "txt"}, {"vorn.liveCaptions", true}}));
    }
  }
}

// Two failures in a row: the read fails at the set, which leaves a pending change, and then stat
// fails at the next call. Taking that second failure for a missing file would create one holding
// the pending change alone and lose the other two keys.
TEST(FileUserDefaults, APendingChangeIsNeverLaidOverAFileThatCouldNotBeLookedAt) {
  for (const LookFailure& row : kLookFailures) {
    // ENOENT and ENOTDIR do permit a new file, so the file staying untouched could not be expected
    // of them.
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
    // The rest depends on the change still being pending. Had it reached the file already, the
    // stat failure below would prove nothing.
    ASSERT_EQ(readFile(file), kTwoKeys);

    io.error = row.error;
    // The set has already made stat calls, so the number is taken from the running count to hit
    // the next one.
    io.failStatAt = io.stats() + 1;
    EXPECT_EQ(store.object("vorn.liveCaptions"), nlohmann::json(true));
    EXPECT_EQ(readFile(file), kTwoKeys) << "a plain read writes nothing it could not lay over the file";

    // Stat and read both work now, so this ordinary read also lays the pending change over the
    // file and writes it.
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
  // 0600 takes the search bit from the folder. Its own entry can still be looked up, but stat on a
  // name inside it fails with EACCES.
  ASSERT_EQ(::chmod(closed.c_str(), 0600), 0);
  std::optional<nlohmann::json> seen;
  // Linux keeps capabilities per thread, so what is given up here ends with this thread and the
  // main one keeps its rights. The join must come before `seen` is read.
  std::thread([&] {
    testing::dropReadOverride();
    store.set("vorn.liveCaptions", true);
    seen = store.object("vorn.liveCaptions");
  }).join();
  // The folder has to be searchable again before the checks below can open the file.
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  EXPECT_EQ(seen, nlohmann::json(true)) << "the change shows in this process";
  EXPECT_EQ(readFile(file), kTwoKeys);

  // The first read since the folder opened up. It brings back the old keys and triggers the write
  // of the pending change.
  EXPECT_EQ(store.object("vorn.notifications"), nlohmann::json(false));
  EXPECT_EQ(nlohmann::json::parse(readFile(file)),
            (nlohmann::json{{"vorn.notifications", false}, {"vorn.exportFormat", "txt"}, {"vorn.liveCaptions", true}}));
  EXPECT_EQ(entriesOf(closed), std::vector<fs::path>{file});
}

// The store holds one pending change per key, and the latest counts. Were the first kept beside
// the second, "pdf" would return as soon as the file was read again.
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
    // The read fails, so "pdf" stays in memory as a pending change.
    store.set("vorn.exportFormat", "pdf");

    // The file reads again, but the disk is full: the deferred change is laid over it and
    // its write fails; so does the write of the later change.
    io.failReadAt = 0;
    io.error = ENOSPC;
    // From the next write on, every one fails while reads work. This takes the change from waiting
    // for a read to waiting for a write.
    io.failWriteAt = io.writes() + 1;
    io.failingFromThenOn = true;
    // This read lays "pdf" over the file and tries to write it. The write fails, yet the store
    // still answers with the change.
    EXPECT_EQ(store.object("vorn.exportFormat"), nlohmann::json("pdf"));
    row.change(store);
    EXPECT_EQ(store.object("vorn.exportFormat"), row.expected);
    EXPECT_EQ(readFile(file), kTwoKeys);

    // Space comes back; the host application changes another setting, so the file is read
    // again and the pending change laid over it.
    io.reset();
    // The file changes size, so the store has to read it again instead of going on with what it
    // holds in memory.
    writeFile(file, R"({"vorn.notifications":true,"vorn.exportFormat":"txt","vorn.liveCaptions":false})");
    EXPECT_EQ(store.object("vorn.exportFormat"), row.expected);
    nlohmann::json written = {{"vorn.notifications", true}, {"vorn.liveCaptions", false}};
    // After a remove the host's own "txt" must vanish from the file; after a second set it becomes
    // "markdown". The host's other two keys stay as they are in both rows.
    if (row.expected) written["vorn.exportFormat"] = *row.expected;
    EXPECT_EQ(nlohmann::json::parse(readFile(file)), written);
    EXPECT_EQ(FileUserDefaults(file).object("vorn.exportFormat"), row.expected);
  }
}

// For example, ENOSPC is 28 on Linux and gives "NSPOSIXErrorDomain#28".
std::string posixError(int error) { return "NSPOSIXErrorDomain#" + std::to_string(error); }

// A store that has read a file of two keys, on a disk the test fills and empties, with a
// clock that moves only when told and a log that shows what was reported.
struct FullDisk {
  // The order of the members matters, as they are destroyed in reverse. The store goes first,
  // while the faulty disk, the fake clock and the log are still in place, so the last write its
  // destructor tries passes through them and can be logged.
  testing::LogCapture log;
  testing::TempFolder folder;
  const fs::path file = folder.path() / "defaults.json";
  FakeClock clock;
  ScopedClock scopedClock{clock};
  FaultyFileIO io;
  ScopedFileIO scopedIO{io};
  // Optional for two reasons: the file must be written before the store is made, and a test can
  // end the store early with reset() to play a quit.
  std::optional<FileUserDefaults> store;

  // One good read comes first, so later failures concern writing alone. It writes nothing, and
  // io.writes() starts each scenario at 0.
  FullDisk() {
    writeFile(file, kTwoKeys);
    store.emplace(file);
    EXPECT_EQ(store->object("vorn.notifications"), nlohmann::json(false));
  }
  // The next write fails with `error`; with `staysFull`, every later one too.
  void fill(int error, bool staysFull = false) {
    io.error = error;
    io.failWriteAt = io.writes() + 1;
    io.failingFromThenOn = staysFull;
  }
  // Clears the planned failures but not the counts, so io.writes() goes on counting from before.
  void makeRoom() {
    io.failWriteAt = 0;
    io.failingFromThenOn = false;
  }
  // A change the full disk keeps out of the file.
  void changeWhileFull(int error, bool staysFull = false) {
    fill(error, staysFull);
    store->set("vorn.liveCaptions", true);
    // When an ASSERT fails it leaves this function but not the step that called it, which goes on.
    ASSERT_EQ(readFile(file), kTwoKeys);
    ASSERT_EQ(store->object("vorn.liveCaptions"), nlohmann::json(true));
  }
  // A plain read, a tenth of a second after the last.
  void readLater() {
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(store->object("vorn.liveCaptions"), nlohmann::json(true));
  }
  nlohmann::json onDisk() const { return nlohmann::json::parse(readFile(file)); }
  // What a log event about the change holds.
  static nlohmann::json reported(const char* level, int error) {
    // The masked file name and the key are expected but not the value, so an event that gave the
    // value away would not compare equal.
    return {{"level", level}, {"file", "*.json"}, {"key", "vorn.liveCaptions"}, {"error", posixError(error)}};
  }
};

const nlohmann::json kTwoKeysAndTheChange = {
    {"vorn.notifications", false}, {"vorn.exportFormat", "txt"}, {"vorn.liveCaptions", true}};

// Plain reads, one every tenth of a second, until one tries the write; how many it took.
int readUntilAWriteIsTried(FullDisk& disk) {
  // Counts write attempts, not successes, so a try that fails ends the search as well. A hundred
  // reads a tenth of a second apart cover ten seconds of fake time, with no real waiting.
  const int before = disk.io.writes();
  for (int reads = 1; reads <= 100; ++reads) {
    disk.readLater();
    if (disk.io.writes() != before) {
      // One read may try the write once, not several times in a row.
      EXPECT_EQ(disk.io.writes(), before + 1);
      return reads;
    }
  }
  ADD_FAILURE() << "no read in ten seconds tried the write again";
  // Zero also fails the callers' check that more than one read was needed.
  return 0;
}

TEST(FileUserDefaults, AChangeAFullDiskKeptOutIsWrittenOnceThereIsRoomOrLoggedAsNotSaved) {
  struct Row {
    const char* name;
    std::function<void(FullDisk&)> steps;
  };
  // Builds the steps for three failures in a row followed by room. The errors are captured by
  // value because the returned function runs long after this call has ended.
  auto failingThrice = [](int first, int second, int third) {
    return [=](FullDisk& disk) {
      disk.changeWhileFull(first);
      for (const int error : {second, third}) {
        disk.fill(error);
        // The first read comes 0.1 seconds after the failure. A result above 1 means it wrote
        // nothing, so the store waits before it tries again.
        EXPECT_GT(readUntilAWriteIsTried(disk), 1) << "the read at once after a failure leaves the disk alone";
        EXPECT_EQ(readFile(disk.file), kTwoKeys);
      }
      disk.makeRoom();
      readUntilAWriteIsTried(disk);
      EXPECT_EQ(disk.onDisk(), kTwoKeysAndTheChange) << "written, with every other key, by the first read that could";
      EXPECT_EQ(eventsNamed(disk.log, "settings.writeFailed"), std::vector{FullDisk::reported("warning", first)})
          << "the first failure alone is logged";
      disk.store.reset();
      EXPECT_EQ(FileUserDefaults(disk.file).object("vorn.liveCaptions"), nlohmann::json(true));
      EXPECT_EQ(eventsNamed(disk.log, "settings.notSaved").size(), 0u);
    };
  };
  // The first three rows rotate the same errors, so each takes a turn as the first, the second and
  // the last failure. The logged warning must name the one that came first.
  const Row rows[] = {
      {"ENOSPC, then EIO, then EDQUOT, then room", failingThrice(ENOSPC, EIO, EDQUOT)},
      {"EIO, then EDQUOT, then ENOSPC, then room", failingThrice(EIO, EDQUOT, ENOSPC)},
      {"EDQUOT, then ENOSPC, then EIO, then room", failingThrice(EDQUOT, ENOSPC, EIO)},
      {"room again by the quit: the destructor writes it",
       [](FullDisk& disk) {
         disk.changeWhileFull(ENOSPC);
         disk.makeRoom();
         for (int read = 0; read < 3; ++read) disk.readLater();  // too soon to try again
         // The three reads cover 0.3 seconds, within the wait after a failure, so the count stays
         // at the one failed write. The destructor then has to write without regard to that wait.
         EXPECT_EQ(disk.io.writes(), 1);
         disk.store.reset();
         EXPECT_EQ(disk.onDisk(), kTwoKeysAndTheChange);
         EXPECT_EQ(FileUserDefaults(disk.file).object("vorn.liveCaptions"), nlohmann::json(true)) << "the next launch";
         EXPECT_EQ(eventsNamed(disk.log, "settings.notSaved").size(), 0u);
       }},
      {"still full at the quit: logged as not saved",
       [](FullDisk& disk) {
         disk.changeWhileFull(ENOSPC, /*staysFull=*/true);
         // A key that is no word of the program's own is not written into the log.
         disk.store->set("vorn.notes for Alice: budget", "secret");
         disk.store.reset();
         // One write for the first change, one for the second and one by the destructor make
         // three. The last try covers both pending changes in a single write.
         EXPECT_EQ(disk.io.writes(), 3) << "the destructor tries once more";
         EXPECT_EQ(readFile(disk.file), kTwoKeys);
         nlohmann::json otherKey = FullDisk::reported("warning", ENOSPC);
         otherKey["key"] = "*";
         EXPECT_EQ(eventsNamed(disk.log, "settings.writeFailed"),
                   (std::vector{FullDisk::reported("warning", ENOSPC), otherKey}));
         otherKey["level"] = "error";
         // The final write is shared, but each unsaved key gets an error event of its own.
         EXPECT_EQ(eventsNamed(disk.log, "settings.notSaved"),
                   (std::vector{FullDisk::reported("error", ENOSPC), otherKey}));
         EXPECT_EQ(disk.log.file().find("Alice"), std::string::npos);
       }},
      {"the file cannot be read at the quit: nothing written, logged as not saved",
       [](FullDisk& disk) {
         disk.changeWhileFull(ENOSPC);
         disk.makeRoom();
         disk.io.error = EIO;
         // The next stat is the one made by the destructor. Since the file cannot be looked at, it
         // must not be written over, even though there is room.
         disk.io.failStatAt = disk.io.stats() + 1;
         disk.store.reset();
         EXPECT_EQ(disk.io.writes(), 1);
         EXPECT_EQ(readFile(disk.file), kTwoKeys);
         // The event carries EIO, the reason the last try failed, and not the ENOSPC of the first
         // write.
         EXPECT_EQ(eventsNamed(disk.log, "settings.notSaved"), std::vector{FullDisk::reported("error", EIO)});
       }},
      {"the disk stays full over 100 reads, one a second, then has room",
       [](FullDisk& disk) {
         disk.changeWhileFull(ENOSPC, /*staysFull=*/true);
         for (int read = 0; read < 100; ++read) {
           disk.clock.advance(std::chrono::seconds(1));
           // It reads a key other than the pending one: a retry is tied to reads in general, not
           // to a read of the changed key.
           disk.store->object("vorn.notifications");
         }
         // A write at every read would make 101 with the first one. The bounds of 4 and 10 ask for
         // waits of many seconds between tries without fixing their length.
         const int attempts = disk.io.writes();
         ::testing::Test::RecordProperty("writeAttemptsOver100Reads", attempts);
         EXPECT_GE(attempts, 4) << "the store keeps trying";
         EXPECT_LE(attempts, 10) << "but does not try at every read";
         EXPECT_EQ(readFile(disk.file), kTwoKeys);
         EXPECT_EQ(eventsNamed(disk.log, "settings.writeFailed").size(), 1u) << "logged once, not at every try";

         disk.makeRoom();
         // Sixty reads a second apart allow one minute. However long the disk was full before, the
         // wait between two tries may not grow beyond that.
         for (int read = 0; read < 60 && readFile(disk.file) == kTwoKeys; ++read) {
           disk.clock.advance(std::chrono::seconds(1));
           disk.store->object("vorn.notifications");
         }
         EXPECT_EQ(disk.onDisk(), kTwoKeysAndTheChange) << "written within a minute of reads once there is room";
       }},
      {"a pending change, then reads that fail: nothing written over the unread file",
       [](FullDisk& disk) {
         disk.changeWhileFull(ENOSPC);
         disk.makeRoom();
         // The host application changes another setting; this store cannot read it back.
         const std::string hosts = R"({"vorn.notifications":true,"vorn.exportFormat":"txt","padding":"another size"})";
         writeFile(disk.file, hosts);
         disk.io.error = EIO;
         disk.io.failReadAt = disk.io.reads() + 1;
         disk.io.failingFromThenOn = true;
         // Two minutes are more than the wait between tries, so what holds the write back here is
         // the failing read and not the clock.
         disk.clock.advance(std::chrono::minutes(2));
         for (int read = 0; read < 3; ++read) disk.readLater();
         EXPECT_EQ(disk.io.writes(), 1) << "no write is tried while the file cannot be read";
         EXPECT_EQ(readFile(disk.file), hosts);

         disk.io.failReadAt = 0;
         // A single good read is enough: it picks up the host's edit, lays the change over it and
         // writes the result.
         disk.readLater();
         EXPECT_EQ(disk.onDisk(), (nlohmann::json{{"vorn.notifications", true},
                                                  {"vorn.exportFormat", "txt"},
                                                  {"padding", "another size"},
                                                  {"vorn.liveCaptions", true}}))
             << "laid over what the file holds once it reads";
         EXPECT_EQ(eventsNamed(disk.log, "settings.writeFailed"), std::vector{FullDisk::reported("warning", ENOSPC)});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FullDisk disk;
    row.steps(disk);
  }
}

TEST(FileUserDefaultsDeathTest, TheStandardStoreReportsAChangeNotSavedAtANormalExit) {
  // A process of its own, started afresh, so that the standard store is made there first,
  // before anything the logger needs: at exit it is destroyed after all of them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the environment change and the exit do not touch
  // this one, and the pattern is matched against the child's stderr. The first set comes before
  // the log is configured, so no warning is expected for it. Both keys must still be reported at
  // exit, vorn.exportFormat first although it was set last.
  EXPECT_EXIT(
      {
        // No folder can be made below a device: every write fails, and nothing is written.
        ::setenv("XDG_CONFIG_HOME", "/dev/null/config", 1);
        UserDefaults::standard().set("vorn.liveCaptions", true);
        VornLog::configure(LogConfiguration{LogHost::tests, false, true, {}, 1 << 20});
        UserDefaults::standard().set("vorn.exportFormat", "txt");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "settings\\.writeFailed file=\\*\\.json key=vorn\\.exportFormat error=NSPOSIXErrorDomain#[0-9]+\n"
      "(.*\n)*.*settings\\.notSaved file=\\*\\.json key=vorn\\.exportFormat error=NSPOSIXErrorDomain#[0-9]+\n"
      "(.*\n)*.*settings\\.notSaved file=\\*\\.json key=vorn\\.liveCaptions error=NSPOSIXErrorDomain#[0-9]+\n");
}

TEST(FileUserDefaults, InvalidUtf8IsStoredAsReplacementCharacter) {
  testing::TempFolder folder;
  fs::path file = folder.path() / "defaults.json";
  FileUserDefaults store(file);
  // The byte FF cannot occur in UTF-8, and the JSON library throws by default when asked to write
  // such text. It is stored as U+FFFD, whose bytes are EF BF BD, so one odd character does not
  // block the whole write.
  store.set("vorn.searchHistory", nlohmann::json::array({std::string("ab\xff")}));
  FileUserDefaults again(file);
  // Read through a second store, so the text compared comes from the disk and not from the first
  // store's memory.
  EXPECT_EQ(again.object("vorn.searchHistory"), nlohmann::json::array({"ab\xEF\xBF\xBD"}));
}

// Four threads share one store and set 20 different keys each, so 80 must be in the file. Each set
// reads, changes and rewrites the whole object; two that overlapped would drop one another's keys.
TEST(FileUserDefaults, ConcurrentWritersLoseNoChange) {
  testing::TempFolder folder;
  fs::path file = folder.path() / "defaults.json";
  FileUserDefaults store(file);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop variable changes while the thread
    // runs.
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
  // Looking below a plain file gives ENOTDIR, which counts as no file, so the store may try to
  // create one and fails at that.
  FileUserDefaults store(folder.path() / "blocker" / "defaults.json");
  store.set("vorn.notifications", false);
  EXPECT_EQ(store.object("vorn.notifications"), nlohmann::json(false));
  // A removal has to hold in memory as well, or the value set before would come back.
  store.remove("vorn.notifications");
  EXPECT_EQ(store.object("vorn.notifications"), std::nullopt);
}

}  // namespace
}  // namespace vorn
