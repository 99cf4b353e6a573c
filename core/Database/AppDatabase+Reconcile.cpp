// The launch repair: finish interrupted deletions, fail meetings that were recording or
// processing when the application stopped (a recording's row gets back the audio its
// folder holds), and turn session folders with recorded audio that no meeting knows into
// failed meetings the user can transcribe again.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "Database/AppDatabase.hpp"
#include "Database/MeetingRecord.hpp"
#include "Database/SessionFolders.hpp"
#include "Infra/L10n/DateFormatting.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/SessionPlace.hpp"
#include "Platform/AudioFile.hpp"
#include "Platform/FileCreationDate.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The track of a segment file name "track-<track>-<n>.caf": its second "-" piece.
std::string trackOf(const std::string& name) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('-', start);
    if (end == std::string::npos) end = name.size();
    if (end > start) pieces.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return pieces.size() >= 2 ? pieces[1] : "mic";
}

std::optional<Date> creationDate(const fs::path& path) {
  auto created = fileCreationDate(path);
  if (!created) return std::nullopt;
  return Date::fromSecondsSince1970(std::chrono::duration<double>(created->time_since_epoch()).count());
}

std::vector<fs::directory_entry> listing(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

// The scan follows no symbolic link: a link in the sessions root (or an "audio" link, or a
// segment link) may lead to another meeting's folder or anywhere on the disk, and reading
// a FIFO or a device as a segment would hang or never end.
bool isRealFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

bool isRegularFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return fs::is_regular_file(entry.symlink_status(ec));
}

// Seals partial segments: a crash left them open, and what they hold is audio all the same.
void sealPartialSegments(const fs::path& audio) {
  for (const auto& entry : listing(audio)) {
    const fs::path& file = entry.path();
    if (!startsWith(file.filename().string(), "track-") || file.extension() != ".partial") continue;
    if (!isRegularFile(entry)) continue;
    fs::path sealed = file;
    sealed.replace_extension();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(sealed, ec))) continue;  // never overwrite a sealed segment
    fs::rename(file, sealed, ec);
  }
}

// The audio length of a session folder: the longest track's total, in whole milliseconds.
std::int64_t recordedMilliseconds(const std::vector<fs::path>& segments) {
  std::map<std::string, double> tracks;
  for (const auto& segment : segments) {
    auto info = AudioFile::current().info(segment);
    if (!info) continue;
    auto seconds = info->seconds();
    if (!seconds) continue;
    tracks[trackOf(segment.filename().string())] += *seconds;
  }
  double longest = 0;
  for (const auto& [track, seconds] : tracks) longest = std::max(longest, seconds);
  double ms = std::trunc(longest * 1000.0);
  return std::isfinite(ms) ? static_cast<std::int64_t>(ms) : 0;
}

// The sealed segment files of an audio folder, links and other non-files left out.
std::vector<fs::path> segmentFiles(const fs::path& audio) {
  std::vector<fs::path> segments;
  for (const auto& file : listing(audio)) {
    const fs::path& path = file.path();
    if (startsWith(path.filename().string(), "track-") && path.extension() == ".caf" && isRegularFile(file)) {
      segments.push_back(path);
    }
  }
  return segments;
}

// Less audio than this is no recording worth a meeting.
constexpr std::int64_t kLeastRecoveredMilliseconds = 201;

std::string recoveredReason() {
  return VornCoreL10n::string("Recording was interrupted — audio recovered, ready to transcribe again");
}

// A recording cut short whose row knows its audio folder, and what the folder holds.
struct CutShort {
  std::string id;
  std::int64_t durationMs = 0;
  std::string sessionPath;  // where its audio folder is now
};

// The meetings that were recording when the application stopped and whose audio folder,
// inside the sessions root, holds recorded audio: their partial segments are sealed and
// their length measured, as an orphan's would be.
std::vector<CutShort> recordingsCutShort(DatabaseWriter& writer, const fs::path& sessionsRoot) {
  const auto rows = writer.read([](Connection& db) {
    std::vector<std::pair<std::string, std::string>> found;
    db.cachedStatement("SELECT id, session_path FROM meetings WHERE state_kind = 'recording' AND session_path IS NOT NULL")
        .forEachRow({}, [&](const Row& row) {
          found.emplace_back(row.get<std::string>("id"), row.get<std::string>("session_path"));
        });
    return found;
  });
  std::vector<CutShort> cutShort;
  for (const auto& [id, sessionPath] : rows) {
    const fs::path audio = SessionPlace::resolve(sessionPath, sessionsRoot);
    if (!SessionFolders::liesInside(audio.string(), sessionsRoot)) continue;
    if (!isRealFolder(SessionFolders::folderOf(audio.string())) || !isRealFolder(audio)) continue;
    sealPartialSegments(audio);
    const std::int64_t durationMs = recordedMilliseconds(segmentFiles(audio));
    if (durationMs >= kLeastRecoveredMilliseconds) cutShort.push_back({id, durationMs, audio.string()});
  }
  return cutShort;
}

// The text by which a session path is known: lexically normal, so that a root given
// with a trailing separator names the same folders.
std::string knownForm(const fs::path& path) { return path.lexically_normal().string(); }

}  // namespace

std::vector<Meeting> AppDatabase::reconcileOnLaunch(const std::optional<fs::path>& sessionsRoot) const {
  replayDeletionIntents(sessionsRoot);
  // A recording cut short keeps its meeting: the row gets the audio its folder holds and
  // the recovered reason, in the same transaction that fails it, so the user transcribes
  // it again from that meeting rather than from a second one.
  const std::vector<CutShort> cutShort = sessionsRoot ? recordingsCutShort(*writer, *sessionsRoot) : std::vector<CutShort>{};
  static const std::string failInterrupted =
      "UPDATE meetings SET state_kind = 'failed', state_progress = NULL, state_stage = NULL,\n"
      "  state_reason = '" + std::string(interruptedReason) + "', updated_at = ?\n"
      "WHERE state_kind IN ('recording', 'processing')";
  const std::string reason = cutShort.empty() ? std::string() : recoveredReason();
  std::vector<Meeting> recovered = writer->write([&](Connection& db) {
    db.execute(failInterrupted, {Date::now()});
    std::vector<Meeting> adopted;
    for (const CutShort& recording : cutShort) {
      db.execute("UPDATE meetings SET duration_ms = ?, state_reason = ?, session_path = ? WHERE id = ?",
                 {recording.durationMs, reason, recording.sessionPath, recording.id});
      db.cachedStatement("SELECT * FROM meetings WHERE id = ?").forEachRow({recording.id}, [&](const Row& row) {
        adopted.push_back(MeetingRecord::fromRow(row).meeting());
      });
    }
    return adopted;
  });
  if (!sessionsRoot) return recovered;

  // Orphan recovery.
  const auto entries = listing(*sessionsRoot);
  if (entries.empty()) return recovered;

  // A folder whose deletion is still pending is known too: it is on its way out, not an
  // interrupted recording.
  struct KnownPaths {
    std::set<std::string> sessionPaths;
    std::set<std::string> pendingFolders;
  };
  // A path is known as written and at its place in this library: a library moved whole
  // holds its own recordings under other names than its rows say.
  auto known = writer->read([&](Connection& db) {
    KnownPaths k;
    for (auto& p : db.fetchAll<std::string>("SELECT session_path FROM meetings WHERE session_path IS NOT NULL")) {
      k.sessionPaths.insert(knownForm(SessionPlace::resolve(p, *sessionsRoot)));
      k.sessionPaths.insert(knownForm(p));
    }
    for (auto& p :
         db.fetchAll<std::string>("SELECT session_path FROM deletion_intents WHERE session_path IS NOT NULL")) {
      k.pendingFolders.insert(knownForm(SessionFolders::folderOf(p)));
      k.pendingFolders.insert(knownForm(SessionFolders::placeOf(p, *sessionsRoot)));
      k.sessionPaths.insert(knownForm(SessionPlace::resolve(p, *sessionsRoot)));
      k.sessionPaths.insert(knownForm(p));
    }
    return k;
  });

  for (const auto& entry : entries) {
    const fs::path audio = entry.path() / "audio";
    if (known.sessionPaths.count(knownForm(audio)) || known.pendingFolders.count(knownForm(entry.path()))) continue;
    if (!isRealFolder(entry.path()) || !isRealFolder(audio)) continue;
    sealPartialSegments(audio);

    const std::vector<fs::path> segments = segmentFiles(audio);
    if (segments.empty()) continue;
    const std::int64_t durationMs = recordedMilliseconds(segments);
    if (durationMs < kLeastRecoveredMilliseconds) continue;

    const Date now = Date::now();
    const Date created = creationDate(entry.path()).value_or(now);
    Meeting meeting{
        .id = UUID::random(),
        .title = VornCoreL10n::string("Recovered recording %@", {shortMonthDayTime(created)}),
        .source = MeetingSource::manual,
        .state = MeetingState::failed{recoveredReason()},
        .startedAt = created,
        .createdAt = now,
        .durationMs = durationMs,
        .summaryPreview = std::nullopt,
        .summaryTitle = std::nullopt,
        .titleIsCustom = false,
        .language = TranscriptionLanguage::chineseMixed,
        .sessionPath = audio.string(),
    };
    insertMeeting(meeting);
    recovered.push_back(std::move(meeting));
  }
  return recovered;
}

}  // namespace vorn
