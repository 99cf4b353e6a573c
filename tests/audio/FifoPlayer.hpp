#pragma once
// An application whose sound begins while a recording runs: `pacat` playing what the test
// writes into a FIFO, with the buffer a test chooses.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Platform/ChildProcess.hpp"
#include "Platform/FileHandle.hpp"

namespace vorn::testing {

using namespace std::chrono_literals;

// `pacat --latency-msec=<buffer>` playing what the test writes into a FIFO into the sink
// "speakers", its stream carrying "application.id" `applicationID`: silence, and a tone of
// `frequency` (1 kHz unless told) and peak 0.5 for a while once asked. The FIFO and pacat's own buffer hold up to a
// second or so, so the tone is heard some time after it was asked for.
class FifoPlayer {
 public:
  static constexpr double kRate = 48000;
  static constexpr double kPeak = 0.5;

  FifoPlayer(const std::filesystem::path& fifo, int latencyMs, const std::string& applicationID,
             double frequency = 1000)
      : fifo_(fifo), frequency_(frequency) {
    FileHandle::ignoreBrokenPipe();  // pacat may go first; its end of the FIFO with it
    if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    child_ = ChildProcessLauncher::system().launch(
        {.executable = "/usr/bin/pacat",
         .arguments = {"--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                       "--latency-msec=" + std::to_string(latencyMs), "--device=speakers",
                       "--property=application.id=" + applicationID, fifo.string()},
         .onOutput = {},
         .onExit = {}});
    writer_ = std::thread([this] { write(); });
  }
  ~FifoPlayer() {
    stopping_ = true;
    child_.reset();  // a write in progress fails with no reader left
    // A writer still waiting for pacat to open the FIFO is let through by a reader of ours,
    // which then reads: a writer that raced past pacat's end must not wait on a full FIFO.
    const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::vector<char> sink(65536);
    while (!written_) {
      if (reader < 0 || ::read(reader, sink.data(), sink.size()) <= 0) std::this_thread::sleep_for(1ms);
    }
    writer_.join();
    if (reader >= 0) ::close(reader);
  }

  std::int32_t pid() const { return child_->pid(); }
  void startTone(double seconds) { toneLeft_ = static_cast<std::int64_t>(seconds * kRate); }

 private:
  void write() {
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for pacat to open it
    if (fd < 0) {
      written_ = true;
      return;
    }
    std::vector<std::int16_t> chunk(480);  // 10 ms
    while (!stopping_) {
      for (auto& sample : chunk) {
        double value = 0;
        if (toneLeft_ > 0) {
          value = kPeak * std::sin(2 * std::numbers::pi * frequency_ * static_cast<double>(played_++) / kRate);
          --toneLeft_;
        }
        sample = static_cast<std::int16_t>(std::lround(value * 32767));
      }
      // Blocks while the FIFO is full: pacat takes the audio as fast as it plays it.
      if (::write(fd, chunk.data(), chunk.size() * 2) < 0) break;
    }
    ::close(fd);
    written_ = true;
  }

  std::filesystem::path fifo_;
  double frequency_;
  std::unique_ptr<ChildProcess> child_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> written_{false};  // the writer is done
  std::atomic<std::int64_t> toneLeft_{0};
  std::int64_t played_ = 0;
  std::thread writer_;
};

}  // namespace vorn::testing
