// Crash-safe deletion: intents, the guarded removal of session folders, replay after an
// injected failure, and deleting everything.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/CafFiles.hpp"
#include "Database/AppDatabase.hpp"
#include "Database/DatabaseError.hpp"
#include "support/TempFolder.hpp"
#include "TranscriptFixture.hpp"

namespace vorn {
namespace {

using testing::TempFolder;

namespace fs = std::filesystem;
using fixture::count;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

// A library on disk in a fresh folder, with its "sessions" folder.
struct DiskLibrary {
  TempFolder folder;
  AppDatabase db = AppDatabase::onDisk(folder.path() / "library");
  fs::path sessions = folder.path() / "library" / "sessions";

  // A meeting whose session path is `sessionPath` (none: no session).
  UUID addMeeting(std::optional<std::string> sessionPath, const std::string& title = "Weekly") {
    Meeting m = fixture::meeting(title, 1'000'000);
    m.sessionPath = std::move(sessionPath);
    db.insertMeeting(m);
    return m.id;
  }
  // A session folder with recorded audio; returns its "audio" path.
  fs::path addSession(const std::string& name) {
    fs::path audio = sessions / name / "audio";
    caf::writePCM(audio / "track-mic-0000.caf", 16000, 16000);  // one second
    touch(sessions / name / "playback.m4a");
    return audio;
  }
  std::int64_t intents() const { return count(db, "SELECT COUNT(*) FROM deletion_intents"); }
  std::int64_t meetings() const { return count(db, "SELECT COUNT(*) FROM meetings"); }
  void addLexiconEntry(const std::string& scope) {
    db.writer->write([&](Connection& c) {
      c.execute(
          "INSERT INTO lexicon_entries(surface, lang, source, scope, created_at, updated_at) "
          "VALUES ('Vorn', 'en', 'manual', ?, 0, 0)",
          {scope});
    });
  }
};

// Keeps a file from being removed for its lifetime: immutable for root, a read-only folder
// for anyone else.
class Undeletable {
 public:
  explicit Undeletable(fs::path file) : file_(std::move(file)) { ok_ = set(true); }
  ~Undeletable() { set(false); }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    if (geteuid() != 0) {
      fs::permissions(file_.parent_path(), on ? fs::perms(0555) : fs::perms(0755));
      return true;
    }
    int fd = open(file_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  fs::path file_;
  bool ok_ = false;
};

TEST(Deletion, RemovesTheSessionFolderRowsAndMeetingScopedEntries) {
  DiskLibrary lib;
  fs::path audio = lib.addSession("A");
  UUID a = lib.addMeeting(audio.string());
  fs::path plain = lib.sessions / "B";
  touch(plain / "original.mov");
  UUID b = lib.addMeeting(plain.string());
  UUID c = lib.addMeeting(std::nullopt);
  lib.addLexiconEntry("meeting:" + a.uuidString());
  lib.addLexiconEntry("meeting:" + c.uuidString());
  lib.addLexiconEntry("global");
  Speaker s = fixture::speaker("Li");
  lib.db.saveTranscript(Transcript{{s}, {fixture::line(s, 0, 1000, "hello")}}, a);

  lib.db.deleteMeeting(a);
  EXPECT_FALSE(fs::exists(lib.sessions / "A"));  // the parent of "audio", listening file and all
  EXPECT_EQ(count(lib.db, "SELECT COUNT(*) FROM search_ref WHERE meeting_id = ?", {a}), 0);
  EXPECT_EQ(count(lib.db, "SELECT COUNT(*) FROM utterances"), 0);
  EXPECT_EQ(count(lib.db, "SELECT COUNT(*) FROM lexicon_entries"), 2);

  lib.db.deleteMeeting(b);
  EXPECT_FALSE(fs::exists(plain));
  lib.db.deleteMeeting(c);
  lib.db.deleteMeeting(UUID::random());  // no row: an intent written and removed again
  EXPECT_EQ(count(lib.db, "SELECT COUNT(*) FROM lexicon_entries WHERE scope = 'global'"), 1);
  EXPECT_EQ(count(lib.db, "SELECT COUNT(*) FROM lexicon_entries"), 1);
  EXPECT_EQ(lib.meetings(), 0);
  EXPECT_EQ(lib.intents(), 0);
  EXPECT_TRUE(fs::exists(lib.sessions));
}

TEST(Deletion, NeverRemovesAnythingOutsideTheSessionsRoot) {
  DiskLibrary lib;
  fs::path outside = lib.folder.path() / "precious";
  touch(outside / "audio" / "keep.txt");
  fs::create_directories(lib.sessions);
  fs::create_symlink(outside, lib.sessions / "link");
  fs::create_directories(lib.sessions / "real");

  struct Case {
    const char* name;
    std::string path;
    bool staysKnown;  // refused where the orphan scan looks: the intent stays
  };
  const Case cases[] = {
      {"relative audio", "audio", false},
      {"file-system root", "/", false},
      {"outside the root", (outside / "audio").string(), false},
      {"dot-dot out of the root", (lib.sessions / "real" / ".." / ".." / ".." / "precious" / "audio").string(), false},
      {"symbolic link inside the root", (lib.sessions / "link" / "audio").string(), true},
      {"the root itself", (lib.sessions / "audio").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UUID m = lib.addMeeting(c.path);
    lib.db.deleteMeeting(m);
    EXPECT_TRUE(fs::exists(outside / "audio" / "keep.txt"));
    EXPECT_TRUE(fs::exists(lib.sessions / "real"));
    EXPECT_EQ(lib.meetings(), 0);
    EXPECT_EQ(lib.intents(), c.staysKnown ? 1 : 0);
    lib.db.writer->write([](Connection& db) { db.execute("DELETE FROM deletion_intents"); });
  }
  EXPECT_TRUE(fs::is_symlink(lib.sessions / "link"));
  EXPECT_TRUE(fs::exists(lib.folder.path() / "library" / "vorn.sqlite"));
}

// A stored path that names nothing is looked for at its place under the sessions root:
// a library moved whole deletes its own folders, and "gone" is said only when the folder
// is neither where the path names it nor at its place.
TEST(Deletion, AFolderIsFoundAtItsPlaceWhenItsPathNamesNothing) {
  DiskLibrary lib;
  const fs::path gone = lib.folder.path() / "moved away" / "sessions";
  const fs::path otherCopy = lib.folder.path() / "other copy" / "sessions";
  touch(otherCopy / "C" / "audio" / "track-mic-0000.caf");
  struct Case {
    const char* name;
    std::string stored;
    const char* folder;       // the session folder this library holds for it
    bool removed;             // that folder goes
  } cases[] = {
      {"moved: found at its place", (gone / "A" / "audio").string(), "A", true},
      {"moved, a folder of its own name only", (gone / "B").string(), "B", true},
      {"neither there nor at its place", (gone / "nowhere" / "audio").string(), nullptr, false},
      {"another copy still where it names", (otherCopy / "C" / "audio").string(), "C", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder) lib.addSession(c.folder);
    UUID m = lib.addMeeting(c.stored);
    lib.db.deleteMeeting(m);
    if (c.folder) {
      EXPECT_EQ(fs::exists(lib.sessions / c.folder), !c.removed);
    }
    EXPECT_EQ(lib.meetings(), 0);
    EXPECT_EQ(lib.intents(), 0);
  }
  EXPECT_TRUE(fs::exists(otherCopy / "C" / "audio" / "track-mic-0000.caf")) << "outside the library: refused";
}

// A meeting whose session folder is a symbolic link inside the sessions root: the link is
// refused, the meeting goes, and neither this launch nor a later one brings the folder it
// leads to back as a recovered recording.
TEST(Deletion, ALinkedSessionFolderIsNotRecoveredAfterItsMeetingGoes) {
  DiskLibrary lib;
  fs::path target = lib.folder.path() / "elsewhere";
  caf::writePCM(target / "audio" / "track-mic-0000.caf", 16000, 16000);
  caf::writePCM(target / "audio" / "track-sys-0000.caf.partial", 16000, 16000);
  fs::create_directories(lib.sessions);
  fs::create_directory_symlink(target, lib.sessions / "linked");
  UUID m = lib.addMeeting((lib.sessions / "linked" / "audio").string());

  lib.db.deleteMeeting(m);
  EXPECT_EQ(lib.meetings(), 0);
  EXPECT_EQ(lib.intents(), 1);
  EXPECT_TRUE(lib.db.reconcileOnLaunch(lib.sessions).empty());
  EXPECT_TRUE(lib.db.reconcileOnLaunch(lib.sessions).empty());
  EXPECT_EQ(lib.meetings(), 0);
  EXPECT_TRUE(fs::exists(target / "audio" / "track-sys-0000.caf.partial"));  // nothing sealed through the link

  // Once the link is gone the intent has nothing left to wait for.
  fs::remove(lib.sessions / "linked");
  EXPECT_TRUE(lib.db.reconcileOnLaunch(lib.sessions).empty());
  EXPECT_EQ(lib.intents(), 0);
  EXPECT_TRUE(fs::exists(target / "audio" / "track-mic-0000.caf"));
}

// A folder that cannot even be looked at is not "already gone": its intent stays.
TEST(Deletion, AFolderBehindALoopOfLinksKeepsItsIntent) {
  DiskLibrary lib;
  fs::create_directories(lib.sessions);
  fs::create_symlink(lib.sessions / "loop", lib.sessions / "loop");
  UUID m = lib.addMeeting((lib.sessions / "loop" / "inner" / "audio").string());
  lib.db.deleteMeeting(m);  // lstat of ".../loop/inner" fails with ELOOP
  EXPECT_EQ(lib.meetings(), 0);
  EXPECT_EQ(lib.intents(), 1);
  EXPECT_TRUE(lib.db.reconcileOnLaunch(lib.sessions).empty());
  EXPECT_EQ(lib.intents(), 1);
}

TEST(Deletion, InMemoryLibraryRemovesNoFolder) {
  TempFolder folder;
  touch(folder.path() / "S" / "audio" / "track-mic-0000.caf");
  AppDatabase db = AppDatabase::inMemory();
  Meeting m = fixture::meeting("m", 1);
  m.sessionPath = (folder.path() / "S" / "audio").string();
  db.insertMeeting(m);
  db.deleteMeeting(m.id);
  EXPECT_TRUE(fs::exists(folder.path() / "S"));
  EXPECT_TRUE(db.fetchAllMeetings().empty());
}

TEST(Deletion, InjectedFailureLeavesAnIntentThatTheNextLaunchFinishes) {
  DiskLibrary lib;
  fs::path audio1 = lib.addSession("one");
  fs::path audio2 = lib.addSession("two");
  UUID first = lib.addMeeting(audio1.string(), "first");
  UUID second = lib.addMeeting(audio2.string(), "second");
  const std::string trigger =
      "CREATE TRIGGER fail_delete BEFORE DELETE ON meetings WHEN old.title = '%' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END";
  auto failDeleting = [&](const std::string& title) {
    std::string sql = trigger;
    sql.replace(sql.find('%'), 1, title);
    lib.db.writer->writeWithoutTransaction([&](Connection& c) { c.execute(sql); });
  };
  auto stopFailing = [&] {
    lib.db.writer->writeWithoutTransaction([](Connection& c) { c.execute("DROP TRIGGER fail_delete"); });
  };

  failDeleting("first");
  EXPECT_THROW(lib.db.deleteMeeting(first), DatabaseError);
  EXPECT_FALSE(fs::exists(lib.sessions / "one"));  // the folder went before the rows
  EXPECT_EQ(lib.intents(), 1);
  EXPECT_EQ(lib.meetings(), 2);

  // A second intent whose replay fails too: the first is finished, the second stays.
  lib.db.writer->write([&](Connection& c) {
    c.upsert(DeletionIntentRecord{second.uuidString(), audio2.string(), fixture::at(0)});
  });
  stopFailing();
  failDeleting("second");
  EXPECT_THROW(lib.db.reconcileOnLaunch(lib.sessions), DatabaseError);
  EXPECT_EQ(lib.meetings(), 1);
  EXPECT_EQ(lib.intents(), 1);

  stopFailing();
  EXPECT_TRUE(lib.db.reconcileOnLaunch(lib.sessions).empty());
  EXPECT_EQ(lib.meetings(), 0);
  EXPECT_EQ(lib.intents(), 0);
  EXPECT_FALSE(fs::exists(lib.sessions / "two"));
}

TEST(Deletion, AFolderThatWillNotGoKeepsItsIntentAndIsNotRecovered) {
  DiskLibrary lib;
  fs::path audio = lib.addSession("stuck");
  UUID m = lib.addMeeting(audio.string());
  {
    Undeletable guard(audio / "track-mic-0000.caf");
    if (!guard.ok()) GTEST_SKIP() << "cannot make a file undeletable here";
    lib.db.deleteMeeting(m);
    EXPECT_EQ(lib.meetings(), 0);
    EXPECT_EQ(lib.intents(), 1);
    EXPECT_TRUE(lib.db.reconcileOnLaunch(lib.sessions).empty());  // pending, not an orphan
    EXPECT_EQ(lib.intents(), 1);
  }
  EXPECT_TRUE(lib.db.reconcileOnLaunch(lib.sessions).empty());
  EXPECT_EQ(lib.intents(), 0);
  EXPECT_FALSE(fs::exists(lib.sessions / "stuck"));
}

TEST(Deletion, DeleteAllDataEmptiesTheLibraryAndTheSessionsRoot) {
  DiskLibrary lib;
  UUID a = lib.addMeeting(lib.addSession("A").string());
  lib.addMeeting(std::nullopt);
  touch(lib.sessions / "unrelated" / "notes.txt");
  lib.addLexiconEntry("global");
  lib.addLexiconEntry("meeting:" + a.uuidString());
  lib.db.writer->write([&](Connection& c) {
    c.execute("INSERT INTO import_jobs(id, source_path, status, created_at) VALUES ('J', '/x', 'queued', '2025-01-01')");
    c.execute(
        "INSERT INTO processing_runs(id, meeting_id, kind, status, created_at, updated_at) "
        "VALUES ('R', ?, 'asr', 'done', '2025-01-01', '2025-01-01')",
        {a});
  });

  lib.db.deleteAllData(lib.sessions);
  for (const char* table : {"meetings", "deletion_intents", "lexicon_entries", "import_jobs", "processing_runs",
                            "search_index", "search_ref"}) {
    EXPECT_EQ(count(lib.db, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_FALSE(fs::exists(lib.sessions));
  EXPECT_TRUE(fs::exists(lib.folder.path() / "library" / "vorn.sqlite"));
}

TEST(Deletion, DeleteAllDataStopsAtTheFirstFailureWithTheRestRecorded) {
  DiskLibrary lib;
  lib.addMeeting(lib.addSession("A").string(), "first");
  lib.addMeeting(lib.addSession("B").string(), "stuck");
  lib.addLexiconEntry("global");
  lib.db.writer->writeWithoutTransaction([](Connection& c) {
    c.execute(
        "CREATE TRIGGER fail_delete BEFORE DELETE ON meetings WHEN old.title = 'stuck' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  });
  EXPECT_THROW(lib.db.deleteAllData(lib.sessions), DatabaseError);
  EXPECT_EQ(lib.meetings(), 1);
  EXPECT_EQ(lib.intents(), 1);
  EXPECT_TRUE(fs::exists(lib.sessions));  // the root goes only after every meeting
  EXPECT_EQ(count(lib.db, "SELECT COUNT(*) FROM lexicon_entries"), 1);
}

}  // namespace
}  // namespace vorn
