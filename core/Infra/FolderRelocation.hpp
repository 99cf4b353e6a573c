#pragma once
// Moves what an earlier build kept in its folders (the library in $XDG_DATA_HOME/Vorn,
// the logs in $XDG_STATE_HOME/Logs/Vorn, crash reports in
// $XDG_STATE_HOME/Logs/DiagnosticReports) to the program's folders of today
// (AppFolders, core/Platform/AppFolders.hpp), once: the application host calls run() at
// launch, before it opens the library.
//
// Each folder is renamed whole, on the file system that holds both places, so it is
// either still where it was or entirely in its new place: never copied and left behind,
// never half moved. A move that fails (another file system, no permission, a full disk)
// leaves the folder where it was; VornPaths goes on naming it there, and the next launch
// tries again. An empty new folder is replaced. A new library folder that holds no
// database (only a file or two put there by hand, the MCP switch "mcp/state.json" say)
// receives the earlier library: its entries are first renamed into the earlier folder
// (on a name both hold the new folder's entry wins and the earlier one is kept beside it
// as "<name>.earlier-<UUID>"; folders both hold are merged alike), then the earlier
// folder moves whole; a merge cut short is finished by the next launch. Any other new
// folder that holds something is never merged with or replaced: the earlier one stays
// where it is and the new one is used. "Logs" is removed once the moves have emptied it.
//
// Each move, merge, failure and folder left behind is logged (category persistence:
// "folders.moved", "folders.merged", "folders.moveFailed", "folders.earlierKept") once all
// the moves are done, so that the first line written goes to the log folder in use; a
// log runtime configured for the earlier log folder is pointed at the new one.
//
// The server never runs it: it reads a library that was not moved where it is.
// Main thread of the host, before other threads use the folders.

#include <filesystem>
#include <system_error>
#include <vector>

#include "Infra/Logging/LogStaticText.hpp"

namespace vorn::FolderRelocation {

enum class Result {
  moved,     // now in its new place
  merged,    // now in its new place, with what the new folder held; `keptBeside` says
             // how many earlier entries were renamed to make way for it
  failed,    // still in the earlier place; `error` says why
  keptBoth,  // the new place holds something already; the earlier folder stays
};

struct Outcome {
  LogStaticText what = "library";  // "logs", "library" or "crashReports"
  std::filesystem::path from;
  std::filesystem::path to;
  Result result = Result::moved;
  std::error_code error;
  int keptBeside = 0;
};

// Moves every earlier folder that exists, logs, in this order, then the library, then the
// crash reports, and returns what happened to each (nothing for a folder that was not
// there). Never throws.
std::vector<Outcome> run();

}  // namespace vorn::FolderRelocation
