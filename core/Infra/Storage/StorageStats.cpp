#include "Infra/Storage/StorageStats.hpp"

#include "Infra/Storage/ByteCountFormat.hpp"
#include "Platform/FileSizes.hpp"
#include "Platform/Locale.hpp"

namespace vorn::StorageStats {

namespace {

// The library database and the two files SQLite keeps beside it in write-ahead-log mode.
constexpr const char* kDatabaseFiles[] = {"vorn.sqlite", "vorn.sqlite-wal", "vorn.sqlite-shm"};

}  // namespace

Usage usage(const std::filesystem::path& applicationSupport, const std::filesystem::path& sessionsRoot,
            const std::filesystem::path& logsRoot) {
  Usage usage;
  usage.audioBytes = size(sessionsRoot);
  const FileSizes& files = FileSizes::current();
  for (const char* name : kDatabaseFiles) {
    // Logical sizes: the database's own idea of how big it is, sparse or not.
    if (auto sizes = files.sizes(applicationSupport / name)) usage.databaseBytes += sizes->fileSize.value_or(0);
  }
  usage.logBytes = size(logsRoot);
  return usage;
}

std::int64_t size(const std::filesystem::path& folder) {
  std::int64_t total = 0;
  FileSizes::current().forEachEntry(folder, [&total](const EntrySizes& entry) {
    total += entry.totalAllocatedSize ? *entry.totalAllocatedSize : entry.fileSize.value_or(0);
  });
  return total;
}

std::int64_t modelsSize(const std::filesystem::path& modelsRoot) { return size(modelsRoot); }

std::string format(std::int64_t bytes) { return formatByteCount(bytes, Locale::current().identifier()); }

}  // namespace vorn::StorageStats
