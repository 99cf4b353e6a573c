/*
 * Gathers logs, crash reports, a slice of the unified log and a snapshot of the set-up into one
 * zip archive. exportTo first collects the entries, holding logs and reports as opened files, and
 * notes what it could not take; then it describes both in snapshot.json and writes the archive in
 * one call. A source that cannot be read becomes a line in skipped, while a name the manifest does
 * not allow ends the export before anything is written. defaultLogURLs and suggestedFilename
 * supply a list of logs and a name.
 */
#include "Diagnostics/DiagnosticsBundle.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "Diagnostics/CrashReportScan.hpp"
#include "Diagnostics/DiagnosticsManifest.hpp"
#include "Diagnostics/DiagnosticsSnapshot.hpp"
#include "Diagnostics/ModelPackInventory.hpp"
#include "Diagnostics/UnifiedLogSlice.hpp"
#include "Diagnostics/ZipArchive.hpp"
#include "Infra/L10n/DateFormatting.hpp"
#include "Infra/Logging/LogEvent.hpp"
#include "Infra/Logging/LogRuntime.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/FolderListing.hpp"
#include "Platform/MainBundle.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn::DiagnosticsBundle {

namespace fs = std::filesystem;

const std::string_view readmeText =
    "Vorn diagnostics bundle\n"
    "=======================\n"
    "\n"
    "snapshot.json      App version/build, macOS version, hardware model, installed model\n"
    "                   pack manifest versions, and which settings differ from defaults.\n"
    "logs/*.jsonl       Vorn's own rolling log (warnings and above plus key events).\n"
    "                   Metadata only: event names, counters, durations, short meeting IDs.\n"
    "crashes/*.ips      System crash reports for Vorn and vorn-mcp, verbatim.\n"
    "                   \"retired-\" prefix means the file came from DiagnosticReports/Retired.\n"
    "unified-log.jsonl  Best-effort slice of the unified log filtered to Vorn's subsystem,\n"
    "                   notice level and above, last 24 hours. Absent if unavailable.\n"
    "\n"
    "This bundle never contains recordings, transcripts, summaries, the database,\n"
    "or API keys. See snapshot.json -> skipped for anything that could\n"
    "not be collected.";

namespace {

// The file opened for the archive to read as it is written: a log goes in at its full
// size, never held whole in memory. None when it cannot be opened (missing, not a regular
// file, no permission) or is past the ceiling of the application's own files: the sink
// keeps each log at a few MiB, so a file of gigabytes in the logs folder is not one of
// ours, and would only make the export run for minutes. The archive leaves the machine,
// so only the user's own file is taken, through no link, from a folder no other user may
// change: a link planted beside the logs or the crash reports (to the key file, say) is
// refused, not followed.
std::shared_ptr<ReadableFile> openForArchive(const fs::path& file) {
  try {
    auto opened = std::make_shared<ReadableFile>(file, FileTrust::ownFileOnly);
    // Asked of the opened file, not of the path, so the size belongs to the file the archive will
    // read.
    return opened->size() <= kOwnFileReadLimit ? opened : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The file's content modification date; none when it cannot be read.
std::optional<Date> modificationDate(const fs::path& file) {
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(file, error);
  if (error) return std::nullopt;
  // The file clock may have its own epoch, so the time is moved to the system clock, then cast to
  // that clock's tick, which may be coarser.
  return Date::fromSystemClock(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written)));
}

// Takes the name without the archive's folder. It throws out of exportTo, and has to run before
// the name is moved into add or addFile.
void requireAllowed(const std::string& name) {
  if (!DiagnosticsManifest::isAllowed(name)) throw Failure(Failure::rejectedEntry{name});
}

}  // namespace

Options::Options(std::vector<fs::path> logURLs, std::vector<fs::path> crashRoots, fs::path modelsRoot,
                 std::map<std::string, std::string> settings, bool unifiedLog, std::int64_t unifiedLogHours,
                 double unifiedLogTimeout)
    : logURLs(std::move(logURLs)),
      crashRoots(std::move(crashRoots)),
      modelsRoot(std::move(modelsRoot)),
      settings(std::move(settings)),
      unifiedLog(unifiedLog),
      unifiedLogHours(unifiedLogHours),
      unifiedLogTimeout(unifiedLogTimeout) {}

Failure::Failure(Case error) : std::runtime_error("DiagnosticsBundle.Failure.rejectedEntry"), error_(std::move(error)) {}

Report exportTo(const fs::path& destination, const Options& options, Date now) {
  const std::string folder = suggestedFilename(now);
  std::vector<ZipArchive::Entry> entries;
  std::vector<std::string> contents;
  std::vector<std::string> skipped;
  auto add = [&](std::string name, std::string data, Date modified) {
    // The entry's path carries the folder, contents the bare name; name is moved last because the
    // path is built from it.
    entries.push_back({folder + "/" + name, std::move(data), modified});
    contents.push_back(std::move(name));
  };
  auto addFile = [&](std::string name, std::shared_ptr<ReadableFile> file, Date modified) {
    entries.push_back({folder + "/" + name, {}, modified, std::move(file)});
    contents.push_back(std::move(name));
  };

  for (const fs::path& url : options.logURLs) {
    std::string name = "logs/" + url.filename().string();
    // Opening comes first, so an unreadable file is only noted and its name is never put to the
    // manifest.
    std::shared_ptr<ReadableFile> file = openForArchive(url);
    if (!file) {
      skipped.push_back(name + ": unreadable");
      continue;
    }
    const Date modified = modificationDate(url).value_or(now);
    requireAllowed(name);
    addFile(std::move(name), std::move(file), modified);
  }
  if (options.logURLs.empty()) skipped.emplace_back("logs/: no rolling sink files on disk");

  // Selection comes before opening, so a report that then cannot be opened is noted and no other
  // takes its place among the twelve.
  const std::vector<CrashReportRef> reports =
      CrashReportScan::select(CrashReportScan::scan(options.crashRoots), CrashReportScan::maxReports,
                              CrashReportScan::maxReportBytes);
  for (const CrashReportRef& report : reports) {
    std::shared_ptr<ReadableFile> file = openForArchive(report.url);
    if (!file) {
      skipped.push_back("crashes/" + report.name + ": unreadable");
      continue;
    }
    // The prefix keeps a live and a retired report of one name apart: crashes/Vorn-1.ips and
    // crashes/retired-Vorn-1.ips.
    std::string name = "crashes/" + std::string(report.retired ? "retired-" : "") + report.name;
    requireAllowed(name);
    addFile(std::move(name), std::move(file), report.modified);
  }
  if (reports.empty()) skipped.emplace_back("crashes/: no Vorn crash reports found");

  if (!options.unifiedLog) {
    skipped.emplace_back("unified-log.jsonl: disabled");
  } else {
    UnifiedLogSlice::Outcome slice = UnifiedLogSlice::collect(VornLog::subsystem(), options.unifiedLogHours,
                                                              options.unifiedLogTimeout, UnifiedLogSlice::defaultLimit);
    // Empty data is treated like none, so the archive gets no empty slice and skipped says why.
    if (slice.data && !slice.data->empty()) {
      requireAllowed("unified-log.jsonl");
      add("unified-log.jsonl", std::move(*slice.data), now);
    } else {
      skipped.push_back("unified-log.jsonl: " + slice.skipReason.value_or("no matching entries"));
    }
  }

  // Built only now, when both lists are complete. contents is given away, but skipped is copied
  // because the returned report needs it too.
  DiagnosticsSnapshot snapshot{
      .generatedAt = LogEvent::iso8601(now),
      .app = DiagnosticsSnapshot::currentApp(MainBundle::current()),
      .system = DiagnosticsSnapshot::currentSystem(ProcessInfo::current()),
      .modelPacks = ModelPackInventory::installed(options.modelsRoot),
      .settings = options.settings,
      .contents = std::move(contents),
      .skipped = skipped,
  };
  std::sort(snapshot.contents.begin(), snapshot.contents.end());
  std::string snapshotBytes;
  try {
    snapshotBytes = snapshot.jsonData();
  } catch (const std::exception&) {
    // An empty JSON object lets the logs and reports still go out when the snapshot cannot be
    // turned into JSON.
    snapshotBytes = "{}";
  }
  // Put at the front directly, not through add, since contents has already gone into the snapshot.
  entries.insert(entries.begin(), {{folder + "/snapshot.json", std::move(snapshotBytes), now},
                                   {folder + "/README.txt", std::string(readmeText), now}});

  ZipArchive::write(entries, destination);

  // The error-code form does not throw: the archive is written by now, so an unreadable size is
  // reported as 0.
  std::error_code sizeError;
  const std::uintmax_t size = fs::file_size(destination, sizeError);
  const std::int64_t bytes = sizeError ? 0 : static_cast<std::int64_t>(size);
  const auto crashCount = static_cast<std::int64_t>(reports.size());
  VornLog::persistence.notice("diagnostics.exported",
                              {{"entries", LogValue::count(static_cast<std::int64_t>(entries.size()))},
                               {"crashes", LogValue::count(crashCount)},
                               {"bytes", LogValue::bytes(bytes)}},
                              std::nullopt, /*persist=*/true);

  Report report{destination, {}, std::move(skipped), bytes, crashCount};
  report.entries.reserve(entries.size());
  for (const ZipArchive::Entry& entry : entries) report.entries.push_back(entry.path);
  return report;
}

// The running sinks' files come first, then the .jsonl files of the folder that are not among
// them. Paths are compared by spelling after normalizing, so logs/./a.jsonl equals logs/a.jsonl,
// but links are not resolved.
std::vector<fs::path> defaultLogURLs(const fs::path& directory) {
  std::vector<fs::path> urls = LogRuntime::shared().sinkURLs();
  std::vector<fs::path> seen;
  for (const fs::path& url : urls) seen.push_back(url.lexically_normal());
  if (std::optional<std::vector<ListedEntry>> listing = listFolder(directory, ListedKinds::ownFilesOnly)) {
    for (const ListedEntry& entry : *listing) {
      // Only the last extension counts: a.1.jsonl is taken, a.jsonl.1 is not.
      const std::size_t dot = entry.name.rfind('.');
      if (dot == std::string::npos || std::string_view(entry.name).substr(dot + 1) != "jsonl") continue;
      fs::path normal = entry.path.lexically_normal();
      if (std::find(seen.begin(), seen.end(), normal) != seen.end()) continue;
      seen.push_back(std::move(normal));
      urls.push_back(entry.path);
    }
  }
  // Names are compared as bytes, so a.10.jsonl comes before a.2.jsonl; files of one name from
  // different folders keep the order found.
  std::stable_sort(urls.begin(), urls.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return urls;
}

// The name has no extension, and is only the prefix when the date cannot be formatted. exportTo
// also uses it for the folder inside the archive, whatever the destination is called.
std::string suggestedFilename(Date date) {
  // en_US_POSIX: Western digits and the pattern's own hours, whatever the user's locale.
  return "Vorn-diagnostics-" + formatDate(date, "yyyy-MM-dd-HHmmss", "en_US_POSIX").value_or("");
}

}  // namespace vorn::DiagnosticsBundle
