#include "Infra/FolderRelocation.hpp"

#include <optional>

#include "Infra/Logging/LogConfiguration.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/AppFolders.hpp"
#include "Platform/FileIO.hpp"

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

// Moves one folder; none when there was nothing to move.
std::optional<Outcome> relocate(LogStaticText what, const AppFolders::Place& place) {
  if (!present(place.earlier)) return std::nullopt;
  // One folder under two names: a file system that ignores letter case.
  if (sameFolder(place.earlier, place.now)) return std::nullopt;
  Outcome outcome{.what = what, .from = place.earlier, .to = place.now, .result = Result::moved, .error = {}};
  FileIO& io = FileIO::current();
  try {
    if (present(place.now)) {
      if (!emptyFolder(place.now)) {
        outcome.result = Result::keptBoth;
        return outcome;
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
    case Result::keptBoth:
      VornLog::persistence.warning("folders.earlierKept", std::move(metadata));
      break;
  }
}

}  // namespace

std::vector<Outcome> run() {
  std::vector<Outcome> outcomes;
  const auto add = [&outcomes](LogStaticText what, const AppFolders::Place& place) {
    if (auto outcome = relocate(what, place)) outcomes.push_back(std::move(*outcome));
  };
  add("logs", AppFolders::logs());
  add("library", AppFolders::library());
  add("crashReports", AppFolders::crashReports());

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
