// The peak memory of importing a long recording: an M4A file goes through the import
// store (probe, disk test, copy, listening-file mixdown, a transcription engine that
// answers at once) on a library in a temporary folder, and the process's peak resident
// size is read before and after. Files are decoded piecewise, so the peak should not
// grow with the recording's length: compare the two lengths.
//
//   ./bench/vorn-bench-import [minutes...]      (default: 10 180)
//
// Each length runs in a child process of its own, after a second child has made the
// file, so one measure carries nothing of another or of the fixture.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "Audio/PlaybackMixdown.hpp"
#include "Database/AppDatabase.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Platform/AACFileWriter.hpp"
#include "Stores/ImportStore.hpp"
#include "Stores/MeetingStore.hpp"

namespace {

namespace fs = std::filesystem;

long peakKB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A mono 48-kHz M4A of `minutes` of a warbling tone, written a second at a time.
void makeRecording(const fs::path& file, int minutes) {
  auto writer = vorn::AACFileWriter::system().create(file, vorn::AACSettings{48000, 1, 64000});
  std::vector<float> second(48000);
  for (int s = 0; s < minutes * 60; ++s) {
    for (std::size_t i = 0; i < second.size(); ++i) {
      const double t = s + static_cast<double>(i) / 48000;
      second[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * (220 + 40 * std::sin(t)) * t));
    }
    const float* planes[1] = {second.data()};
    writer->write(planes, 48000);
  }
  writer->close();
}

class InstantEngine final : public vorn::InferenceEngine {
 public:
  using InferenceEngine::transcribe;
  vorn::Transcript transcribe(const fs::path&, vorn::TranscriptionLanguage, const std::vector<vorn::Voiceprint>&,
                              const std::string&, const Progress& progress) override {
    progress({1.0, "Transcribing"});
    return vorn::Transcript{};
  }
};

int importOnce(const fs::path& folder, const fs::path& recording) {
  const long before = peakKB();
  const auto started = std::chrono::steady_clock::now();
  auto meetings = vorn::MeetingStore::make(vorn::AppDatabase::onDisk(folder / "library"), folder / "library" / "sessions");
  auto store = vorn::ImportStore::make(
      meetings, std::make_shared<InstantEngine>(), folder / "library" / "sessions", [] { return false; },
      [] { return std::vector<vorn::Voiceprint>{}; }, std::chrono::seconds(1));
  store->enqueue({recording});
  auto& main = vorn::SerialExecutor::main();
  // The main loop of the application, until the job is done.
  while (store->hasActiveJobs() || store->isPumping() || meetings->meetings.value().empty()) {
    main.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Then the listening file the job started: joining its mixdown through the gate.
  const auto& meeting = meetings->meetings.value().front();
  if (!meeting.state.is<vorn::MeetingState::pendingSummary>() || !meeting.sessionPath) {
    std::printf("%s: the import did not complete\n", recording.filename().c_str());
    return 1;
  }
  try {
    vorn::PlaybackMixdown::ensurePlaybackFileSerialized(*meeting.sessionPath);
  } catch (const std::exception& error) {
    std::printf("%s: no listening file: %s\n", recording.filename().c_str(), error.what());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%-22s peak resident %6.1f MB (%.1f MB before the import), %.1f s, file %.1f MB\n",
              recording.filename().c_str(), peakKB() / 1024.0, before / 1024.0, seconds,
              static_cast<double>(fs::file_size(recording)) / 1048576);
  std::fflush(stdout);  // the child ends with _Exit, which flushes nothing
  return 0;
}

int runInChild(const std::function<int()>& body) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) std::_Exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::atoi(argv[i]));
  if (lengths.empty()) lengths = {10, 180};
  const fs::path root = fs::temp_directory_path() / "vorn-bench-import";
  int failures = 0;
  for (int minutes : lengths) {
    const fs::path recording = root / ("import-" + std::to_string(minutes) + "min.m4a");
    if (!fs::exists(recording)) {
      fs::create_directories(root);
      failures += runInChild([&] {
        makeRecording(recording, minutes);
        return 0;
      });
    }
    const fs::path folder = root / ("run-" + std::to_string(minutes));
    fs::remove_all(folder);
    failures += runInChild([&] { return importOnce(folder, recording); });
    fs::remove_all(folder);
  }
  return failures == 0 ? 0 : 1;
}
