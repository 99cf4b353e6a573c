// vorn-make-library DIR [--meetings N] [--utterances-per-meeting M] [--seed S]
// Creates (or adds to) the library in DIR with a synthetic set of meetings, for the
// benchmarks of the search and of the server's tools.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Database/AppDatabase.hpp"
#include "SyntheticLibrary.hpp"

namespace {

int usage() {
  std::cerr << "usage: vorn-make-library DIR [--meetings N] [--utterances-per-meeting M] [--seed S]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string dir;
  vorn::bench::SyntheticLibraryOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> long long {
      if (i + 1 >= argc) std::exit(usage());
      return std::atoll(argv[++i]);
    };
    if (arg == "--meetings") {
      options.meetings = static_cast<int>(value());
    } else if (arg == "--utterances-per-meeting") {
      options.utterancesPerMeeting = static_cast<int>(value());
    } else if (arg == "--seed") {
      options.seed = static_cast<std::uint64_t>(value());
    } else if (!arg.empty() && arg[0] != '-' && dir.empty()) {
      dir = arg;
    } else {
      return usage();
    }
  }
  if (dir.empty() || options.meetings < 0 || options.utterancesPerMeeting < 0) return usage();

  try {
    vorn::AppDatabase db = vorn::AppDatabase::onDisk(dir);
    // A generated library can be made again: trade durability for speed while writing it.
    db.writer->writeWithoutTransaction([](vorn::Connection& c) { c.execute("PRAGMA synchronous = OFF"); });
    auto started = std::chrono::steady_clock::now();
    options.progress = [&](int done) {
      if (done % 500 == 0) std::cerr << "  " << done << " meetings\n";
    };
    auto stats = vorn::bench::buildSyntheticLibrary(db, options);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "wrote " << stats.meetings << " meetings, " << stats.utterances << " utterances, " << stats.words
              << " words, " << stats.actionItems << " action items to " << dir << "/vorn.sqlite in " << seconds
              << " s\n";
  } catch (const std::exception& e) {
    std::cerr << "vorn-make-library: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
