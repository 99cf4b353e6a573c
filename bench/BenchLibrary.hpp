#pragma once
// The library a benchmark program measures, and its temporary folders, removed with
// everything in them when the program ends.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "SyntheticLibrary.hpp"

namespace vorn::bench {

// Folders this program made, removed when it ends.
inline std::vector<std::filesystem::path>& madeFolders() {
  static std::vector<std::filesystem::path> folders;
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ignored;
      for (const auto& folder : madeFolders()) std::filesystem::remove_all(folder, ignored);
    });
    return true;
  }();
  (void)cleanup;
  return folders;
}

// A fresh folder "<prefix>-XXXXXX" under the temporary directory.
inline std::filesystem::path temporaryFolder(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder");
  madeFolders().push_back(pattern);
  return pattern;
}

// The library folder named by $VORN_BENCH_LIBRARY (make one with vorn-make-library), else
// a synthetic library of `options` built into a temporary folder "<prefix>-XXXXXX".
inline std::filesystem::path benchLibrary(const char* prefix, const SyntheticLibraryOptions& options) {
  if (const char* dir = std::getenv("VORN_BENCH_LIBRARY")) return dir;
  std::filesystem::path dir = temporaryFolder(prefix);
  std::cerr << "building a " << options.meetings << "-meeting library in " << dir
            << " (set VORN_BENCH_LIBRARY to use another)\n";
  AppDatabase db = AppDatabase::onDisk(dir);
  // A generated library can be made again: trade durability for speed while writing it.
  db.writer->writeWithoutTransaction([](Connection& c) { c.execute("PRAGMA synchronous = OFF"); });
  buildSyntheticLibrary(db, options);
  return dir;
}

}  // namespace vorn::bench
