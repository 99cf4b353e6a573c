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
// the next good read and then written. A change whose write fails (a full disk) is kept
// the same way, unreported. Until a write takes it, a later change of the same key
// replaces it. Safe to use from any thread; two processes that change the file at the
// same moment race, and the last whole write wins.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/UserDefaults.hpp"

namespace vorn {

class ProcessInfo;

class FileUserDefaults final : public UserDefaults {
 public:
  explicit FileUserDefaults(std::filesystem::path file);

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
  // Both run under the lock from readers too: a good read writes what was deferred.
  void refreshLocked() const;
  void persistLocked() const;
  // Keeps the change (none: a removal) until a write takes it; whether the last read
  // failed, so that the change waits for a good one.
  bool keepLocked(std::string_view key, std::optional<nlohmann::json> value);
  // Tells the observer of a deferred write; called without the lock.
  void reportDeferred() const;

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  mutable nlohmann::json values_ = nlohmann::json::object();
  mutable Stamp stamp_;
  mutable bool loaded_ = false;
  // The file is there but could not be read as an object: the next write sets it aside.
  mutable bool unreadable_ = false;
  // The last read failed for a passing reason: nothing is written until one succeeds.
  mutable bool readFailed_ = false;
  // Changes no write has taken yet, by key (none: removed): the latest of each key, laid
  // over what the file holds at each read until a write of them succeeds.
  mutable std::map<std::string, std::optional<nlohmann::json>, std::less<>> pending_;
};

}  // namespace vorn
