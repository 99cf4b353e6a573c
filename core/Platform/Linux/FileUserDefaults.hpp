#pragma once
// The user-defaults store of a Linux user: one JSON object in one file, by default
// defaults.json in the program's configuration folder, $XDG_CONFIG_HOME/vorn
// (AppFolders::config(); XDG_CONFIG_HOME defaults to ~/.config).
//
// Reads see the file as it is now: the object is cached and read again whenever the
// file has changed on disk, so values the host application writes show up in a running
// server. Every change is written whole and atomically (temporary file, fsync, rename),
// so a crash leaves either the old file or the new one, never a torn one. A missing file
// (ENOENT, ENOTDIR) reads as an empty store. A file whose content cannot be used (not a
// JSON object, nested too deep, over the ceiling, no regular file) reads as empty too, and
// the first change after reading it moves it aside ("defaults.json.unreadable-<UUID>")
// before writing. Any other failure to look at or read the file (EIO, EACCES, ELOOP,
// ENOMEM, EMFILE, a network file system's ETIMEDOUT...) is a passing one: nothing is set
// aside or written, the values read before stay and the next call reads again. A change
// made meanwhile (a removal too) is kept in memory without touching the file, reported
// once to the deferred-write observer (UserDefaults.hpp), laid over the file's values at
// the next good read and then written.
//
// A change whose write fails (a full disk, a quota, EIO) is kept the same way, and its
// key reported once to the unwritten-change observer (UserDefaults.hpp) with the error.
// Every later call, a read too, tries the write again with every other key once a wait
// has passed: one second after the first failure, doubling up to a minute, on
// ContinuousClock::current(), so a disk that stays full is not tried at every read; a
// change, or an outside change of the file, tries at once. The destructor tries a last
// time (unless the file cannot be read) and reports each key it still could not write as
// not saved; at a normal exit this is the standard store's destructor. Until a write
// takes it, a later change of the same key replaces it, and a removed key stays removed.
// Safe to use from any thread; two processes that change the file at the same moment
// race, and the last whole write wins.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn {

class ProcessInfo;

class FileUserDefaults final : public UserDefaults {
 public:
  explicit FileUserDefaults(std::filesystem::path file);
  // Writes what no write has taken yet, if it can; reports what it cannot.
  ~FileUserDefaults() override;
  FileUserDefaults(const FileUserDefaults&) = delete;
  FileUserDefaults& operator=(const FileUserDefaults&) = delete;

  std::optional<nlohmann::json> object(std::string_view key) const override;
  void set(std::string_view key, nlohmann::json value) override;
  void remove(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }

  // Where the standard store lives for the given process environment.
  static std::filesystem::path defaultFile(const ProcessInfo& process);

  // Identifies one version of the file on disk; `exists` false when there is none.
  struct Stamp {
    bool exists = false;
    unsigned long long device = 0, inode = 0, size = 0;
    long long modifiedNs = 0, changedNs = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

 private:
  // A change no write has taken yet (none: a removal), and whether its key was reported
  // as unwritten.
  struct Pending {
    std::optional<nlohmann::json> value;
    bool reported = false;
  };
  // What to tell the unwritten-change observer once the lock is released.
  struct Notice {
    UnwrittenChange what;
    std::string key;
    std::error_code error;
  };

  // All of these run under the lock, from readers too.
  // Reads the file again when it has changed (or the last read failed). True when it did,
  // with changes pending: they are laid over what it holds and are owed a write now.
  bool refreshLocked() const;
  // Whether the wait after a failed write is over, with changes still pending.
  bool retryDueLocked() const;
  // Writes the values unless the last read failed; a failed write keeps the changes,
  // notes their keys for the observer and sets when to try again.
  void persistLocked() const;
  // Writes the values; the error, or none when the write took them (nothing pending then).
  std::optional<std::error_code> writeLocked() const;
  // Keeps the change (none: a removal) until a write takes it; whether the last read
  // failed, so that the change waits for a good one.
  bool keepLocked(std::string_view key, std::optional<nlohmann::json> value);
  // Hands what was noted under the lock to the observers; called without the lock.
  void report(bool deferred, const std::vector<Notice>& notices) const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable nlohmann::json values_ = nlohmann::json::object();
  mutable Stamp stamp_;
  mutable bool loaded_ = false;
  // The file is there but could not be read as an object: the next write sets it aside.
  mutable bool unreadable_ = false;
  // The last read failed for a passing reason: nothing is written until one succeeds.
  mutable bool readFailed_ = false;
  // Changes no write has taken yet, by key: the latest of each key, laid over what the
  // file holds at each read until a write of them succeeds.
  mutable std::map<std::string, Pending, std::less<>> pending_;
  // Why the pending changes are not in the file: the last failed read or write.
  mutable std::error_code lastError_;
  // While a write has failed: when a read may try it again, and the wait before that.
  mutable std::optional<ClockInstant> retryAt_;
  mutable std::chrono::nanoseconds retryDelay_{0};
  mutable std::vector<Notice> notices_;
};

}  // namespace vorn
