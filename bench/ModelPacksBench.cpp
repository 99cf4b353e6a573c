// Model-pack figures on 1 GiB: the file digest against `sha256sum`, and one download over
// loopback against `curl -s -o` from the same server (the transfer and what follows the
// last byte reported apart), with the download's growth in resident memory; then the same
// file installed as a pack through ModelPackManager, against the downloader alone and
// against the transfer, with the count of state publications the install makes on the
// main thread (one per progress report: nothing throttles them).
// Run: ./bench/vorn-bench-modelpacks [MiB] (default 1024)
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "ModelPacks/ModelDownloader.hpp"
#include "ModelPacks/ModelPackManager.hpp"
#include "Models/ModelPackageManifest.hpp"
#include "Platform/SHA256.hpp"
#include "support/LoopbackHTTPServer.hpp"

// POSIX leaves this declaration to the program. It hands the children the parent's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorn::testing::LoopbackHTTPServer;
using vorn::testing::ReplyBody;
using vorn::testing::ScriptedReply;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a program found through PATH, waits for it and returns its exit code, or -1 when it could
// not be started or was ended by a signal. The wait makes a timing around this call cover the
// child's whole life, its start included.
int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // posix_spawnp wants pointers to non-const char. They point into the caller's strings, which
  // stay alive for the whole call, and the null pointer added after the loop marks the end of the
  // list.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kilobytes of a "VmRSS:"-style line of /proc/self/status.
long statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // A match at position 0 makes this a prefix test. stol then skips the blanks after the field
    // and stops at the unit, so "VmRSS:   51200 kB" gives 51200. A field that is not found gives
    // -1.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Runs the body the given number of times and returns the shortest wall time, which is the round
// least disturbed by other work on the machine. With zero rounds the starting 1e9 would come back.
double best(int rounds, const std::function<void()>& body) {
  double fastest = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    body();
    fastest = std::min(fastest, seconds(Clock::now() - start));
  }
  return fastest;
}

// The outcome of the single install made here. The installed flag also decides the program's exit
// code.
struct InstallFigures {
  double seconds = 0;
  long publications = 0;
  bool installed = false;
};

// One install into a fresh folder, the calling thread driving the main executor meanwhile.
InstallFigures install(const vorn::ModelPackageManifest& manifest, const fs::path& root, const std::string& base) {
  // The downloader and the manager are built before the clock starts, so their construction is not
  // part of the install time.
  const auto downloader = std::make_shared<const vorn::ModelDownloader>(vorn::HTTPSessionConfiguration{});
  auto manager = vorn::ModelPackManager::make(manifest, root, downloader);
  InstallFigures figures;
  // The callback increments figures by reference, without a lock: publications are expected on the
  // calling thread, which drives the main executor below.
  auto counted = manager->observeState([&](const vorn::ModelPackManager::State&) { ++figures.publications; });
  std::stop_source finished;
  const auto start = Clock::now();
  // Install blocks its own thread while this one runs the main executor. The stop request ends
  // that run once install has returned.
  vorn::DetachedTask<> work([&] {
    manager->install({base});
    finished.request_stop();
  });
  vorn::SerialExecutor::main().run(finished.get_token());
  work.wait();
  // Publications may still be queued when the run stops. Draining them before the clock and the
  // state are read puts them into both the count and the time.
  vorn::SerialExecutor::main().drain();
  figures.seconds = seconds(Clock::now() - start);
  figures.installed = manager->state().is<vorn::ModelPackManager::State::installed>();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number, or is below 1, becomes 1 MiB.
  const std::uint64_t mebibytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
  const std::uint64_t size = mebibytes << 20;
  const fs::path folder = fs::temp_directory_path() / ("vorn-bench-packs-" + std::to_string(std::random_device{}()));
  fs::create_directories(folder);
  const ReplyBody body = ReplyBody::pattern(size, 1);

  // The file both digests read, warm in the page cache.
  const fs::path file = folder / "pack.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(8 << 20, '\0');
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
      // The last piece is cut to what remains: with 20 MiB the pieces are 8, 8 and 4.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
      body.copy(at, chunk.data(), n);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
    }
  }
  // This digest is taken once outside the timings and serves as the expected value for the
  // download and for the pack manifest below.
  const std::string digest = vorn::ModelPackageManifest::sha256(file);
  const double ours = best(3, [&] { vorn::ModelPackageManifest::sha256(file); });
  // The shell is there for the redirection of the output. Its start and the tool's are part of the
  // measured time, which weighs more the smaller the file is.
  const double sha256sum = best(3, [&] { run({"sh", "-c", "sha256sum '" + file.string() + "' >/dev/null"}); });
  const double openssl = best(3, [&] { run({"sh", "-c", "openssl dgst -sha256 '" + file.string() + "' >/dev/null"}); });
  std::printf("sha256(of:) on %llu MiB (best of 3)\n", static_cast<unsigned long long>(mebibytes));
  std::printf("  ModelPackageManifest.sha256  %7.3f s  %6.0f MiB/s\n", ours, mebibytes / ours);
  std::printf("  sha256sum                    %7.3f s  ratio ours/sha256sum %.2f\n", sha256sum, ours / sha256sum);
  std::printf("  openssl dgst -sha256         %7.3f s  (reference)\n", openssl);
  fs::remove(file);

  LoopbackHTTPServer server;
  // The request is ignored and the same body returned, so the downloader, the pack install and
  // curl all receive the same bytes.
  server.respond([&](const auto&) { return ScriptedReply::file(body); });
  const std::string url = server.url("/packs/big/1/pack.bin");

  const fs::path destination = folder / "ours" / "pack.bin";
  vorn::ModelDownloader downloader(vorn::HTTPSessionConfiguration{});
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak (VmHWM) from here
  // Read after the peak has been reset and before the download starts, so the difference from the
  // later peak is what the download added. The temporary stream above closes at the end of its
  // statement, which puts the reset ahead of this reading.
  const long before = statusKilobytes("VmRSS:");
  Clock::time_point lastByte;
  const auto start = Clock::now();
  downloader.download(url, vorn::PathBelow::inFolderOf(destination), digest, static_cast<std::int64_t>(size),
                      [&](std::int64_t received, std::int64_t expected) {
                        // The report in which both counts agree marks the end of the transfer. If
                        // it starts at 0 s, this report comes at 2.0 s and the call returns at 2.3
                        // s, the transfer is 2.0 s and what follows it 0.3 s.
                        if (received == expected) lastByte = Clock::now();
                      });
  const auto end = Clock::now();
  // The peak only grows, so it is read here, before the install and curl run.
  const long peak = statusKilobytes("VmHWM:");
  const double transfer = seconds(lastByte - start);
  const double hash = seconds(end - lastByte);
  fs::remove_all(folder / "ours");

  // The file name, size and digest repeat those of the direct download, and the base address
  // passed below is the folder of the same URL, so the two times can be compared.
  const vorn::ModelPackageManifest pack{"big", "1", {{"pack.bin", static_cast<std::int64_t>(size), digest}}};
  const InstallFigures installed = install(pack, folder / "packs", server.url("/packs/big/1"));
  fs::remove_all(folder / "packs");

  const fs::path curlTarget = folder / "curl.bin";
  // One round, like the single download it is compared with. The exit code of curl is dropped
  // here; the size check on the next line reports a missing or short file instead, and has to run
  // before the folder is deleted.
  const double curl = best(1, [&] { run({"curl", "-s", "-o", curlTarget.string(), url}); });
  const bool curlRight = fs::exists(curlTarget) && fs::file_size(curlTarget) == size;
  fs::remove_all(folder);

  std::printf("download of %llu MiB over loopback\n", static_cast<unsigned long long>(mebibytes));
  std::printf("  ModelDownloader transfer     %7.3f s  %6.0f MiB/s\n", transfer, mebibytes / transfer);
  std::printf("  ModelDownloader after it     %7.3f s  (the digest's end, checks and the move into place)\n", hash);
  std::printf("  curl -s -o                   %7.3f s  %s\n", curl, curlRight ? "" : "(WRONG SIZE)");
  std::printf("  ratio transfer ours/curl     %7.3f\n", transfer / curl);
  // Both readings are in kilobytes: a start of 50,000 and a peak of 60,000 print as 9.8 MiB.
  std::printf("  resident memory growth       %7.1f MiB (peak during the download over the start)\n",
              (peak - before) / 1024.0);
  std::printf("install of the same file as a pack (digest included)\n");
  std::printf("  ModelDownloader alone        %7.3f s\n", seconds(end - start));
  std::printf("  ModelPackManager.install     %7.3f s  %s\n", installed.seconds,
              installed.installed ? "" : "(NOT INSTALLED)");
  // The two ratios have different bases. With a transfer of 2.0 s, a whole download of 2.3 s and
  // an install of 2.4 s, this one is 1.043 and the next, which leaves the downloader's work after
  // the last byte out of the base, is 1.200.
  std::printf("  ratio install/downloader     %7.3f\n", installed.seconds / seconds(end - start));
  std::printf("  ratio install/transfer       %7.3f  (target 1.1)\n", installed.seconds / transfer);
  std::printf("  main-thread state publications %ld\n", installed.publications);
  // Only the install decides the exit code; a wrong curl size is just printed.
  return installed.installed ? 0 : 1;
}
