// A pack install of one large file over loopback through ModelPackManager, against the
// downloader alone on the same file, with the count of state publications the install
// makes on the main thread (one per progress report: nothing throttles them).
// Run: ./bench/vorn-bench-modelpacks-install [MiB] (default 1024)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stop_token>
#include <string>

#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "ModelPacks/ModelDownloader.hpp"
#include "ModelPacks/ModelPackManager.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "Platform/SHA256.hpp"
#include "support/LoopbackHTTPServer.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorn::testing::LoopbackHTTPServer;
using vorn::testing::ReplyBody;
using vorn::testing::ScriptedReply;

// Turns a steady-clock interval into fractional seconds, the unit of both the times and the MiB/s
// rates printed at the end.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// What one install round yields. The defaults describe a round that has not succeeded: installed
// turns true only when the manager's state says so after the work has ended.
struct InstallFigures {
  double seconds = 0;
  long publications = 0;
  bool installed = false;
};

// One install into a fresh folder, the calling thread driving the main executor meanwhile.
InstallFigures install(const vorn::ModelPackageManifest& manifest, const fs::path& root, const std::string& base,
                       const std::shared_ptr<const vorn::ModelDownloader>& downloader) {
  auto manager = vorn::ModelPackManager::make(manifest, root, downloader);
  InstallFigures figures;
  // The observer writes into figures by reference, so figures is declared before counted and
  // outlives it. The counter is a plain long, not an atomic one, and relies on publications
  // arriving on the thread that runs the main executor.
  auto counted = manager->observeState([&](const vorn::ModelPackManager::State&) { ++figures.publications; });
  std::stop_source finished;
  const auto start = Clock::now();
  // The install runs on another thread because this one has to keep serving the main executor.
  // Requesting the stop after install returns is what lets run() below come back.
  vorn::DetachedTask<> work([&] {
    manager->install({base});
    finished.request_stop();
  });
  vorn::SerialExecutor::main().run(finished.get_token());
  // The task borrows manager, base and finished by reference, so it must have ended before this
  // function returns. The drain after it runs what is still queued on the main executor, so late
  // publications are counted and their cost falls inside the measured time.
  work.wait();
  vorn::SerialExecutor::main().drain();
  figures.seconds = seconds(Clock::now() - start);
  figures.installed = manager->state().is<vorn::ModelPackManager::State::installed>();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and is raised to 1, as are negative sizes, so there is at
  // least 1 MiB to serve. The default of 1024 shifted left by 20 gives 1,073,741,824 bytes.
  const std::uint64_t mebibytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
  const std::uint64_t size = mebibytes << 20;
  // The random suffix keeps two runs from sharing, and deleting, each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("vorn-bench-install-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  const ReplyBody body = ReplyBody::pattern(size, 2);

  // The digest of the generated body, a chunk at a time.
  std::string digest;
  {
    const fs::path file = folder / "reference.bin";
    {
      std::FILE* out = std::fopen(file.c_str(), "wb");
      std::string chunk(8 << 20, '\0');
      for (std::uint64_t at = 0; at < size; at += chunk.size()) {
        // The last piece may be shorter than the buffer: 9 MiB is written as 8 and then 1, and a 1
        // MiB body as a single 1 MiB piece.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
        body.copy(at, chunk.data(), n);
        std::fwrite(chunk.data(), 1, n, out);
      }
      // Closing flushes the buffered tail, so it has to come before the digest reads the file by
      // its path.
      std::fclose(out);
    }
    digest = vorn::ModelPackageManifest::sha256(file);
    fs::remove(file);
  }
  const vorn::ModelPackageManifest manifest{"bench-pack", "1", {{"model.bin", static_cast<std::int64_t>(size), digest}}};

  LoopbackHTTPServer server;
  // Every request gets the same body whatever its path, so the direct download and the install
  // fetch identical bytes, the ones the digest was taken from.
  server.respond([&](const auto&) { return ScriptedReply::file(body); });
  const std::string base = server.url("/packs/bench-pack/1");
  const auto downloader = std::make_shared<const vorn::ModelDownloader>(vorn::HTTPSessionConfiguration{});

  double alone = 1e9;
  InstallFigures best{1e9, 0, false};
  // Each round times the downloader and then the install, and the fastest of each is kept. Both
  // target folders are deleted within the round, so the second round starts as empty as the first.
  for (int round = 0; round < 2; ++round) {
    const fs::path target = folder / "alone" / "model.bin";
    long reports = 0;
    const auto start = Clock::now();
    downloader->download(base + "/model.bin", target, digest, static_cast<std::int64_t>(size),
                         [&](std::int64_t, std::int64_t) { ++reports; });
    alone = std::min(alone, seconds(Clock::now() - start));
    fs::remove_all(folder / "alone");

    const InstallFigures figures = install(manifest, folder / "packs", base, downloader);
    // The figures are replaced as a whole, so the publication count and the installed flag printed
    // below, and the exit code, belong to the fastest round and are not sums over both.
    if (figures.seconds < best.seconds) best = figures;
    fs::remove_all(folder / "packs");
    if (round == 0) std::printf("progress reports of one download: %ld\n", reports);
  }
  fs::remove_all(folder);

  std::printf("install of %llu MiB over loopback (best of 2, digest included)\n", static_cast<unsigned long long>(mebibytes));
  std::printf("  ModelDownloader alone        %7.3f s  %6.0f MiB/s\n", alone, mebibytes / alone);
  std::printf("  ModelPackManager.install     %7.3f s  %6.0f MiB/s  %s\n", best.seconds, mebibytes / best.seconds,
              best.installed ? "" : "(NOT INSTALLED)");
  std::printf("  ratio install/downloader     %7.3f\n", best.seconds / alone);
  std::printf("  main-thread state publications %ld\n", best.publications);
  return best.installed ? 0 : 1;
}
