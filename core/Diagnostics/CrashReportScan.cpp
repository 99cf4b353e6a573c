#include "Diagnostics/CrashReportScan.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "Infra/Text/Unicode.hpp"
#include "Platform/FolderListing.hpp"
#include "Platform/AppFolders.hpp"

namespace vorn {

namespace CrashReportScan {

namespace fs = std::filesystem;

namespace {

bool isRetiredFolder(const fs::path& root) {
  // "Retired/" names the same folder as "Retired".
  fs::path last = root.filename();
  if (last.empty()) last = root.parent_path().filename();
  return last == "Retired";
}

}  // namespace

bool isFamilyReport(std::string_view name) {
  if (!name.ends_with(".ips")) return false;
  return std::any_of(std::begin(processPrefixes), std::end(processPrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

std::vector<CrashReportRef> scan(const std::vector<fs::path>& roots) {
  std::vector<CrashReportRef> found;
  std::unordered_set<std::string> seen;
  for (const fs::path& root : roots) {
    const bool retired = isRetiredFolder(root);
    // /var/crash is open to every user: what another one planted there (a link to this
    // user's key file, a "Retired" folder of their own) is no report of ours.
    const std::optional<std::vector<ListedEntry>> listing = listFolder(root, ListedKinds::ownFilesOnly);
    if (!listing) continue;
    for (const ListedEntry& entry : *listing) {
      if (!isFamilyReport(entry.name)) continue;
      // A report the system keeps in two places (the user's folder and the machine's) is
      // one report; a retired one is kept beside the live one of the same name.
      if (!seen.insert(retired ? "retired/" + entry.name : entry.name).second) continue;
      found.push_back(CrashReportRef{entry.path, entry.name,
                                     entry.modified ? Date::fromSystemClock(*entry.modified) : Date::distantPast(),
                                     entry.size.value_or(0), retired});
    }
  }
  return found;
}

std::vector<CrashReportRef> select(const std::vector<CrashReportRef>& reports, std::size_t limit,
                                   std::int64_t maxBytes) {
  struct Candidate {
    const CrashReportRef* report;
    std::string nameKey;  // NFC, whose UTF-8 bytes order as its code points
  };
  std::vector<Candidate> candidates;
  for (const CrashReportRef& report : reports) {
    if (!isFamilyReport(report.name) || report.bytes > maxBytes) continue;
    candidates.push_back({&report, Unicode::isASCII(report.name) ? report.name : Unicode::nfc(report.name)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.report->modified != b.report->modified) return a.report->modified > b.report->modified;
    return a.nameKey > b.nameKey;
  });
  std::vector<CrashReportRef> selected;
  for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) selected.push_back(*candidates[i].report);
  return selected;
}

std::vector<fs::path> searchRoots() {
  const fs::path user = AppFolders::inUse(AppFolders::crashReports());
  // The folder of system crash dumps in the Linux file-system hierarchy.
  const fs::path system = fs::path("/var/crash");
  return {user, user / "Retired", system, system / "Retired"};
}

}  // namespace CrashReportScan

}  // namespace vorn

std::size_t std::hash<vorn::CrashReportRef>::operator()(const vorn::CrashReportRef& report) const noexcept {
  std::size_t seed = std::filesystem::hash_value(report.url);
  auto combine = [&seed](std::size_t value) { seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2); };
  combine(std::hash<std::string>{}(report.name));
  combine(std::hash<double>{}(report.modified.timeIntervalSinceReferenceDate));
  combine(std::hash<std::int64_t>{}(report.bytes));
  combine(std::hash<bool>{}(report.retired));
  return seed;
}
