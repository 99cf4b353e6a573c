#pragma once
// How much disk space the application's data takes: recordings and imports, the library
// database, the logs, and (through the same folder measure) installed model packs.
// Sizes are read from the file system through FileSizes::current(); nothing is changed.
//
// No operation fails: an entry that cannot be read or a folder that is missing counts 0,
// so a figure may come out too small but is always returned. Every call walks the whole
// tree afresh (no cache), so its cost grows with the number of entries. Safe on any
// thread.

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn::StorageStats {

struct Usage {
  // Everything below the sessions folder (recordings and imports).
  std::int64_t audioBytes = 0;
  // The library database's files, by their logical sizes.
  std::int64_t databaseBytes = 0;
  // Everything below the log folder.
  std::int64_t logBytes = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// The figures for the library folder (its "vorn.sqlite", "vorn.sqlite-wal" and
// "vorn.sqlite-shm"), the sessions folder and the log folder.
Usage usage(const std::filesystem::path& applicationSupport, const std::filesystem::path& sessionsRoot,
            const std::filesystem::path& logsRoot);

// The folder measure: the space every entry below `folder`, at any depth and hidden ones
// included, takes on disk (its allocated size, else its length); 0 for a folder that
// cannot be walked.
std::int64_t size(const std::filesystem::path& folder);

// The folder measure of the installed model packs' folder.
std::int64_t modelsSize(const std::filesystem::path& modelsRoot);

// A byte count for display, in decimal multiples (1 KB = 1000 bytes) with the current
// locale's number format: "Zero KB", "1 byte", "532 bytes", "12 KB", "3.4 MB", "1.25 GB".
std::string format(std::int64_t bytes);

}  // namespace vorn::StorageStats
