#pragma once
// A private PulseAudio daemon for tests that need a real sound server: a null sink
// "speakers" (which plays nothing, so its monitor records silence plus what is played) and
// a sine source "mic" at 440 Hz, on a socket in a temporary folder, with anonymous access.
// While it runs, the test process's PULSE_SERVER, XDG_RUNTIME_DIR and HOME point into that
// folder, so every connection the code under test makes reaches this daemon and nothing
// of the machine's own. The daemon is killed by its process id (also when the test process
// dies first) and the environment restored.
//
//   class MyTest : public vorn::testing::PulseAudioTest {};
//   TEST_F(MyTest, Records) { ... daemon().server() ... }
//
// A machine without the daemon, or where it cannot start, skips the test with the reason.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcesses.hpp"
#include "support/Environment.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

class PulseAudioDaemon {
 public:
  // `setup`: commands of the daemon's script language run at every start, after its sink
  // and source exist ("load-module module-null-sink sink_name=quiet",
  // "set-default-source quiet.monitor"), so a restarted daemon comes back the same.
  explicit PulseAudioDaemon(std::vector<std::string> setup = {}) : setup_(std::move(setup)) { start(); }
  ~PulseAudioDaemon() {
    kill();
    environment_.restore();
  }
  PulseAudioDaemon(const PulseAudioDaemon&) = delete;
  PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

  bool running() const { return pid_ > 0; }
  // Why the daemon is not running ("" while it runs).
  const std::string& failure() const { return failure_; }
  // The PULSE_SERVER address of the daemon.
  std::string server() const { return "unix:" + socket().string(); }
  std::filesystem::path socket() const { return folder_ / "pa.sock"; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Starts the daemon again on the same socket after kill() (a server that comes back);
  // what the test loaded into the old one is gone. False when it did not start.
  bool restart() {
    kill();
    failure_.clear();
    start();
    return running();
  }

  // Kills the daemon now (a test of a server that goes away). Idempotent.
  void kill() {
    killAndReap(pid_);
  }

 private:
  static std::optional<std::filesystem::path> findExecutable(const char* name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
      std::size_t end = folders.find(':', start);
      if (end == std::string::npos) end = folders.size();
      std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return std::nullopt;
  }

  void start() {
    auto executable = findExecutable("pulseaudio");
    if (!executable) {
      failure_ = "pulseaudio is not installed (scripts/install-deps installs it)";
      return;
    }
    environment_.set("PULSE_SERVER", server());
    environment_.set("XDG_RUNTIME_DIR", folder_.path().string());
    environment_.set("HOME", folder_.path().string());

    // The socket module comes last, so that once the socket exists the sink and the
    // source exist too: its appearance is the signal that the daemon is ready.
    std::vector<std::string> arguments = {
        executable->string(),
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--log-target=stderr",
        "-L",
        "module-null-sink sink_name=speakers",
        "-L",
        "module-sine-source source_name=mic frequency=440",
    };
    if (!setup_.empty()) {
      std::string script;
      for (const auto& command : setup_) script += command + "\n";
      writeFile(folder_ / "setup.pa", script);
      arguments.push_back("-F");
      arguments.push_back((folder_ / "setup.pa").string());
    }
    arguments.push_back("-L");
    arguments.push_back("module-native-protocol-unix auth-anonymous=1 socket=" + socket().string());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::filesystem::path log = folder_ / "pulseaudio.log";

    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, folder_.path().c_str(), IN_CREATE) < 0) {
      failure_ = "cannot watch the daemon's folder";
      if (watch >= 0) ::close(watch);
      return;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      ::close(watch);
      failure_ = "cannot start pulseaudio";
      return;
    }
    if (pid == 0) {
      // The daemon dies with the test process, whatever ends it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (std::filesystem::exists(socket())) {
        ready = acceptsConnections(deadline);
        break;
      }
      pollfd event{watch, POLLIN, 0};
      ::poll(&event, 1, 100);
      char drained[4096];
      while (::read(watch, drained, sizeof drained) > 0) {
      }
    }
    ::close(watch);
    if (!ready) {
      kill();
      std::string output = readFile(log);
      if (output.size() > 2000) output = output.substr(output.size() - 2000);
      failure_ = "pulseaudio did not start: " + (output.empty() ? std::string("no output") : output);
    }
  }

  // The socket file appears at bind(), a moment before listen(): connect until it answers.
  bool acceptsConnections(std::chrono::steady_clock::time_point deadline) const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket().c_str(), sizeof address.sun_path - 1);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(fd);
      if (result == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::vector<std::string> setup_;
  TempFolder folder_;
  pid_t pid_ = -1;
  std::string failure_;
  SavedEnvironment environment_;
};

// A test fixture with a private daemon running for each test; skips when it cannot start.
class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.emplace(daemonSetup());
    if (!daemon_->running()) GTEST_SKIP() << daemon_->failure();
  }
  void TearDown() override { daemon_.reset(); }

  PulseAudioDaemon& daemon() { return *daemon_; }
  // Commands the daemon runs at every start (PulseAudioDaemon's `setup`).
  virtual std::vector<std::string> daemonSetup() const { return {}; }

 private:
  std::optional<PulseAudioDaemon> daemon_;
};

}  // namespace vorn::testing
