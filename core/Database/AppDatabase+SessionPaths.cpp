// Session paths a moved library still names where it used to be. The library stores each
// meeting's audio folder as the absolute path written when the folder was made; a library
// moved whole (the launch move, a plain mv, a restore on another disk or machine) finds
// its session folders at the same place inside its own "sessions" folder, and this is
// where the stored paths are brought there. The column keeps absolute paths, as the
// server and earlier builds read them.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Database/SessionFolders.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/SessionPlace.hpp"

namespace vorn {

namespace {

std::vector<std::pair<std::string, std::string>> movedPaths(DatabaseWriter& writer,
                                                            const std::filesystem::path& sessionsRoot) {
  const auto stored = writer.read([](Connection& db) {
    std::set<std::string> paths;
    for (auto& path : db.fetchAll<std::string>("SELECT session_path FROM meetings WHERE session_path IS NOT NULL")) {
      paths.insert(std::move(path));
    }
    for (auto& path :
         db.fetchAll<std::string>("SELECT session_path FROM deletion_intents WHERE session_path IS NOT NULL")) {
      paths.insert(std::move(path));
    }
    return paths;
  });
  std::vector<std::pair<std::string, std::string>> moved;
  for (const std::string& path : stored) {
    if (SessionFolders::liesInside(path, sessionsRoot)) continue;
    if (auto place = SessionPlace::under(path, sessionsRoot)) moved.emplace_back(path, place->string());
  }
  return moved;
}

}  // namespace

std::int64_t AppDatabase::adoptMovedSessionPaths(const std::filesystem::path& sessionsRoot) const {
  try {
    const auto moved = movedPaths(*writer, sessionsRoot);
    if (moved.empty()) return 0;
    const std::int64_t meetings = writer->write([&](Connection& db) {
      std::int64_t rewritten = 0;
      for (const auto& [from, to] : moved) {
        db.execute("UPDATE meetings SET session_path = ? WHERE session_path = ?", {to, from});
        rewritten += db.changesCount();
        db.execute("UPDATE deletion_intents SET session_path = ? WHERE session_path = ?", {to, from});
      }
      return rewritten;
    });
    VornLog::persistence.notice("library.sessionPathsMoved", {{"meetings", LogValue::count(meetings)}}, std::nullopt,
                                true);
    return meetings;
  } catch (const std::exception& error) {
    // The paths stay as they were; every reader still finds the folders by their place.
    VornLog::persistence.error("library.sessionPathsFailed", {{"error", LogValue::error(error)}});
    return 0;
  }
}

}  // namespace vorn
