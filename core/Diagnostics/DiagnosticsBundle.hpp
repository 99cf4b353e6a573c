#pragma once
// The diagnostics archive the user exports: one ZIP file whose entries all lie in the
// folder suggestedFilename(now), in this order:
//   snapshot.json      the DiagnosticsSnapshot (or "{}" when it cannot be encoded)
//   README.txt         what the archive holds and never holds
//   logs/<name>        each readable file of Options::logURLs, in that order
//   crashes/[retired-]<name>  the newest crash reports of vorn's processes
//   unified-log.jsonl  the system-log slice, when asked for and not empty
// Every collected name passes DiagnosticsManifest::isAllowed first; what cannot be
// collected never fails the export but becomes a "skipped" line in the snapshot and the
// report. Logs and crash reports are taken only as the user's own regular files, opened
// through no symbolic link from a folder no other user may change
// (FileTrust::ownFileOnly); anything else counts as unreadable. The archive is private
// to the user (kPrivateFileMode).
//
// Synchronous on the caller's thread: everything collected is read into memory, then the
// archive is written in one pass. The export blocks while the system-log slice is read,
// up to Options::unifiedLogTimeout seconds on the continuous clock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Infra/Date.hpp"

namespace vorn::DiagnosticsBundle {

struct Options {
  // The log files to take, in order (defaultLogURLs gives the usual ones).
  std::vector<std::filesystem::path> logURLs;
  // The folders the crash-report scan searches (CrashReportScan::searchRoots()).
  std::vector<std::filesystem::path> crashRoots;
  // The installed model packs' folder, inventoried into the snapshot.
  std::filesystem::path modelsRoot;
  // Settings label to value (SettingsSummary::capture), written as it is.
  std::map<std::string, std::string> settings;
  // Whether to take a slice of the system log, how many hours back, and how long reading
  // it may take in seconds.
  bool unifiedLog;
  std::int64_t unifiedLogHours;
  double unifiedLogTimeout;

  // Every field must be given.
  Options(std::vector<std::filesystem::path> logURLs, std::vector<std::filesystem::path> crashRoots,
          std::filesystem::path modelsRoot, std::map<std::string, std::string> settings, bool unifiedLog,
          std::int64_t unifiedLogHours, double unifiedLogTimeout);
};

struct Report {
  // The destination as given.
  std::filesystem::path url;
  // The full path in the archive of every entry, in archive order.
  std::vector<std::string> entries;
  // The skipped lines, in the order they arose.
  std::vector<std::string> skipped;
  // The written file's size as the file system reports it; 0 when it cannot be read.
  std::int64_t bytes = 0;
  // How many crash reports were selected, readable or not.
  std::int64_t crashReportCount = 0;

  friend bool operator==(const Report&, const Report&) = default;
};

// The export's own error. Carries no user-facing text: the application presents it.
class Failure : public std::runtime_error {
 public:
  // The allow list refused a collected entry; `name` is relative to the top folder.
  struct rejectedEntry {
    std::string name;
    friend bool operator==(const rejectedEntry&, const rejectedEntry&) = default;
  };
  using Case = std::variant<rejectedEntry>;

  explicit Failure(Case error);

  const Case& error() const { return error_; }
  friend bool operator==(const Failure& a, const Failure& b) { return a.error_ == b.error_; }

 private:
  Case error_;
};

// The README's text: 15 lines, no line feed after the last.
extern const std::string_view readmeText;

// Writes the archive to `destination` (through ZipArchive::write) and logs
// "diagnostics.exported" (persistence, notice, persisted). `now` dates the top folder, the
// snapshot and every entry without a date of its own.
// Throws Failure::rejectedEntry before anything is written when the allow list refuses
// a collected name, and passes on ZipArchive::write's errors unchanged (a partly written
// archive then stays at the destination); nothing is logged in either case.
Report exportTo(const std::filesystem::path& destination, const Options& options, Date now);

// The log files of `directory`: the log runtime's existing sink files, then every
// visible regular file of the user's own in the folder whose extension is exactly
// "jsonl" (no link, nothing another user owns), each once (by its normalised path),
// sorted by file name. Never fails: a folder that cannot be listed, or that is a link or
// open to other users (ListedKinds::ownFilesOnly), adds nothing.
std::vector<std::filesystem::path> defaultLogURLs(const std::filesystem::path& directory);

// "Vorn-diagnostics-" and `date` as "yyyy-MM-dd-HHmmss" in the time zone in force, with
// Western digits and a 24-hour clock whatever the user's locale.
std::string suggestedFilename(Date date);

}  // namespace vorn::DiagnosticsBundle
