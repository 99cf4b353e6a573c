#include "Infra/FolderRelocation.hpp"

#include <optional>
#include <string>
#include <vector>

#include "Infra/Logging/LogConfiguration.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/UUID.hpp"
#include "Platform/AppFolders.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn::FolderRelocation {

namespace fs = std::filesystem;

namespace {

// Whether anything, a dangling link included, sits at `path`.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

bool emptyFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error)) && fs::is_empty(path, error) && !error;
}

bool sameFolder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

bool realFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// Whether a library folder holds a database of its own: "vorn.sqlite" or one of the files
// SQLite keeps beside it (a write-ahead log without its database is still someone's). A
// folder that cannot be listed may hold one.
bool holdsDatabase(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("vorn.sqlite")) return true;
  }
  return static_cast<bool>(error);
}

// Moves every entry of `from` into `into`. A folder both hold is merged the same way; on
// any other name both hold, `from`'s entry takes the name and `into`'s is kept beside it
// as "<name>.earlier-<UUID>". Each step is one rename, so a merge cut short (a crash, a
// full disk) has lost nothing and is finished by the next one. Returns the number of
// entries kept beside; throws the file system's error.
int mergeInto(const fs::path& from, const fs::path& into, FileIO& io) {
  // Listed first: entries are moved out of the folder being read.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(from)) entries.push_back(entry.path());
  int keptBeside = 0;
  for (const fs::path& source : entries) {
    const fs::path target = into / source.filename();
    if (present(target)) {
      if (realFolder(source) && realFolder(target)) {
        keptBeside += mergeInto(source, target, io);
        io.remove(source);
        continue;
      }
      io.rename(target, into / (source.filename().string() + ".earlier-" + UUID::random().uuidString()));
      ++keptBeside;
    }
    io.rename(source, target);
  }
  return keptBeside;
}

// Whether what sits in a new folder may be merged with the earlier one: a library folder
// that holds no database of its own (a file or two the user put there by hand, such as
// the MCP switch), never one with a library in it, a link or anything but a folder.
enum class Merge { never, withoutDatabase };

// Renames between the two work only on one file system: a new folder that is a mount
// point, or on another disk, would stop a merge half way, so it is not begun.
bool mayMerge(Merge merge, const AppFolders::Place& place) {
  return merge == Merge::withoutDatabase && realFolder(place.now) && realFolder(place.earlier) &&
         onSameFileSystem(place.now, place.earlier) && !holdsDatabase(place.now);
}

// Moves one folder; none when there was nothing to move.
std::optional<Outcome> relocate(LogStaticText what, const AppFolders::Place& place, Merge merge) {
  if (!present(place.earlier)) return std::nullopt;
  // One folder under two names: a file system that ignores letter case.
  if (sameFolder(place.earlier, place.now)) return std::nullopt;
  Outcome outcome{.what = what, .from = place.earlier, .to = place.now, .result = Result::moved, .error = {}};
  FileIO& io = FileIO::current();
  try {
    if (present(place.now)) {
      if (!emptyFolder(place.now)) {
        if (!mayMerge(merge, place)) {
          outcome.result = Result::keptBoth;
          return outcome;
        }
        // What the new folder holds goes into the earlier one, which then moves whole:
        // the library itself stays in one place until the last rename.
        outcome.keptBeside = mergeInto(place.now, place.earlier, io);
        outcome.result = Result::merged;
      }
      // Removed rather than renamed over, so that a failed move leaves no empty new
      // folder to be taken for the library.
      io.remove(place.now);
    }
    io.createDirectories(place.now.parent_path());
    io.rename(place.earlier, place.now);
    // The old parent loses an entry too; make that as durable as the new one.
    io.syncFolder(place.earlier.parent_path());
  } catch (const fs::filesystem_error& error) {
    // What counts is where the folder is now: a rename whose folder sync failed did move.
    if (present(place.earlier) || !present(place.now)) {
      outcome.result = Result::failed;
      outcome.error = error.code();
    }
  }
  return outcome;
}

// The runtime follows the log folder it was writing into.
void followMovedLogs(const Outcome& logs) {
  LogConfiguration configuration = VornLog::configuration();
  if (configuration.fileSinkDirectory.lexically_normal() != logs.from.lexically_normal()) return;
  configuration.fileSinkDirectory = logs.to;
  VornLog::configure(configuration);
}

void report(const Outcome& outcome) {
  LogMetadata metadata{{"what", LogValue::literal(outcome.what)},
                       {"from", LogValue::path(outcome.from)},
                       {"to", LogValue::path(outcome.to)}};
  switch (outcome.result) {
    case Result::moved:
      VornLog::persistence.notice("folders.moved", std::move(metadata), std::nullopt, true);
      break;
    case Result::failed:
      metadata.set("error", LogValue::error(outcome.error));
      VornLog::persistence.error("folders.moveFailed", std::move(metadata));
      break;
    case Result::merged:
      metadata.set("keptBeside", LogValue::count(outcome.keptBeside));
      VornLog::persistence.notice("folders.merged", std::move(metadata), std::nullopt, true);
      break;
    case Result::keptBoth:
      VornLog::persistence.warning("folders.earlierKept", std::move(metadata));
      break;
  }
}

}  // namespace

std::vector<Outcome> run() {
  std::vector<Outcome> outcomes;
  const auto add = [&outcomes](LogStaticText what, const AppFolders::Place& place, Merge merge) {
    if (auto outcome = relocate(what, place, merge)) outcomes.push_back(std::move(*outcome));
  };
  add("logs", AppFolders::logs(), Merge::never);
  add("library", AppFolders::library(), Merge::withoutDatabase);
  add("crashReports", AppFolders::crashReports(), Merge::never);

  // The earlier layout's "Logs" folder, once nothing is left in it.
  const fs::path earlierLogs = AppFolders::logs().earlier.parent_path();
  if (emptyFolder(earlierLogs)) {
    try {
      FileIO::current().remove(earlierLogs);
    } catch (const fs::filesystem_error&) {
      // Left for another launch: it holds nothing.
    }
  }

  for (const Outcome& outcome : outcomes) {
    if (outcome.what == LogStaticText("logs") && outcome.result == Result::moved) followMovedLogs(outcome);
  }
  for (const Outcome& outcome : outcomes) report(outcome);
  return outcomes;
}

}  // namespace vorn::FolderRelocation
