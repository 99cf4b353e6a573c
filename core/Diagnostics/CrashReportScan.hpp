#pragma once
// Finds the crash reports the system's crash reporter wrote for vorn's own processes
// (".ips" files of the current user named after them) and picks those a diagnostics
// archive takes. It reads folder listings and file attributes only: it never opens,
// moves or deletes a report.
// No crash reporter writes such reports on Linux, so there the standard folders normally
// hold none. Every operation is synchronous, keeps no state and throws nothing; any
// thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/Date.hpp"

namespace vorn {

// One report file.
struct CrashReportRef {
  // The file as its folder's listing gave it.
  std::filesystem::path url;
  // Its file name; the family test and the ordering look at it.
  std::string name;
  // Its content modification date; Date::distantPast() when it cannot be read.
  Date modified;
  // Its size; 0 when it cannot be read.
  std::int64_t bytes = 0;
  // Found in a folder named "Retired".
  bool retired = false;

  friend bool operator==(const CrashReportRef&, const CrashReportRef&) = default;
};

namespace CrashReportScan {

// The file-name prefixes of vorn's processes.
inline constexpr std::string_view processPrefixes[] = {"Vorn-", "VornMCP-", "vorn-mcp-"};
// How many reports an archive takes at most, and the largest report it takes.
inline constexpr std::size_t maxReports = 12;
inline constexpr std::int64_t maxReportBytes = 4194304;

// Whether `name` ends in ".ips" and begins with one of processPrefixes, both exactly
// (case-sensitive, nothing trimmed).
bool isFamilyReport(std::string_view name);

// Every family report directly inside the roots (hidden files left out), in the order
// found. Only regular files the current user owns count, and only in a root that is no
// symbolic link and that no other user owns or may write (a sticky folder of root's, such
// as /var/crash, excepted): listFolder's ListedKinds::ownFilesOnly. A root that cannot be
// listed adds nothing. A root whose last component is "Retired" marks its reports
// retired. A name seen before is skipped, the first copy found wins; a retired report and
// a live one of the same name are both kept.
std::vector<CrashReportRef> scan(const std::vector<std::filesystem::path>& roots);

// At most `limit` of the family reports of at most `maxBytes` bytes (a larger one is
// dropped whole and takes no place), newest first; equal dates by descending name, names
// compared by their NFC code points; reports equal in both keep their order.
std::vector<CrashReportRef> select(const std::vector<CrashReportRef>& reports, std::size_t limit,
                                   std::int64_t maxBytes);

// The standard report folders, in this order: the program's crash-report folder
// ($XDG_STATE_HOME/vorn/crash-reports, or the earlier one while it has not been moved,
// AppFolders::crashReports()), its "Retired" folder, the system's "/var/crash" and its
// "Retired" folder. Worked out at each call; not checked for existence.
std::vector<std::filesystem::path> searchRoots();

}  // namespace CrashReportScan

}  // namespace vorn

template <>
struct std::hash<vorn::CrashReportRef> {
  std::size_t operator()(const vorn::CrashReportRef& report) const noexcept;
};
