#pragma once
// A private PipeWire, as most current Linux desktops run it, serving the PulseAudio
// protocol through pipewire-pulse: a session bus (dbus-daemon), pipewire, its session
// manager wireplumber and pipewire-pulse, each a child started by process id in a
// temporary folder that is its XDG_RUNTIME_DIR and HOME, without a display. It offers what
// PulseAudioDaemon does: a null sink "speakers" as the default output, and the `setup`
// commands (pactl's, one line each: "load-module module-null-sink sink_name=quiet",
// "set-default-source quiet.monitor") run at every start. While it runs, PULSE_SERVER,
// XDG_RUNTIME_DIR and HOME of the test process point at it. `pulseSettings`, when given,
// is a fragment of pipewire-pulse's configuration that it reads at every start
// ("pulse.properties = { ... }"). restart() kills and starts the sound server
// (pipewire-pulse, wireplumber and pipewire itself) on the same socket; the bus stays.
//
// A machine without PipeWire skips the test with the reason.

#include <fcntl.h>
#include <signal.h>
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

class PipeWireDaemon {
 public:
  explicit PipeWireDaemon(std::vector<std::string> setup = {}, const std::string& pulseSettings = {})
      : setup_(std::move(setup)) {
    for (const char* tool : {"dbus-daemon", "pipewire", "wireplumber", "pipewire-pulse", "pactl"}) {
      if (::access(("/usr/bin/" + std::string(tool)).c_str(), X_OK) != 0) {
        failure_ = std::string(tool) + " is not installed (scripts/install-deps installs it)";
        return;
      }
    }
    std::filesystem::create_directories(folder_ / "config");
    std::filesystem::create_directories(folder_ / "state");
    if (!pulseSettings.empty()) {
      const auto fragments = folder_ / "config" / "pipewire" / "pipewire-pulse.conf.d";
      std::filesystem::create_directories(fragments);
      writeFile(fragments / "test.conf", pulseSettings);
    }
    environment_.set("XDG_RUNTIME_DIR", folder_.path().string());
    environment_.set("HOME", folder_.path().string());
    environment_.set("XDG_CONFIG_HOME", (folder_ / "config").string());
    environment_.set("XDG_STATE_HOME", (folder_ / "state").string());
    environment_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_ / "bus").string());
    environment_.set("PULSE_SERVER", server());
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--address=unix:path=" + (folder_ / "bus").string(), "--nofork",
                  "--nopidfile"},
                 "dbus.log");
    if (!acceptsConnections(folder_ / "bus")) {
      failure_ = "the session bus did not start: " + tail("dbus.log");
      return;
    }
    startServer();
  }
  ~PipeWireDaemon() {
    kill();
    killAndReap(bus_);
    environment_.restore();
  }
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  bool running() const { return failure_.empty() && pulse_ > 0; }
  const std::string& failure() const { return failure_; }
  std::string server() const { return "unix:" + socket().string(); }
  std::filesystem::path socket() const { return folder_ / "pulse" / "native"; }

  // Kills the sound server now: pipewire-pulse, the session manager and pipewire.
  void kill() {
    killAndReap(pulse_);
    killAndReap(manager_);
    killAndReap(pipewire_);
  }

  bool restart() {
    kill();
    failure_.clear();
    startServer();
    return running();
  }

 private:
  void startServer() {
    pipewire_ = spawn({"/usr/bin/pipewire"}, "pipewire.log");
    if (!acceptsConnections(folder_ / "pipewire-0")) {
      failure_ = "pipewire did not start: " + tail("pipewire.log");
      return;
    }
    manager_ = spawn({"/usr/bin/wireplumber"}, "wireplumber.log");
    pulse_ = spawn({"/usr/bin/pipewire-pulse"}, "pipewire-pulse.log");
    if (!acceptsConnections(socket())) {
      failure_ = "pipewire-pulse did not start: " + tail("pipewire-pulse.log");
      return;
    }
    std::vector<std::vector<std::string>> commands = {{"load-module", "module-null-sink", "sink_name=speakers"},
                                                      {"set-default-sink", "speakers"}};
    for (const auto& line : setup_) {
      std::vector<std::string> words;
      for (std::size_t start = 0; start < line.size();) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        if (end > start) words.push_back(line.substr(start, end - start));
        start = end + 1;
      }
      commands.push_back(std::move(words));
    }
    for (auto command : commands) {
      command.insert(command.begin(), "/usr/bin/pactl");
      // The session manager takes a moment to see a new sink before it can be the default.
      bool done = false;
      for (int attempt = 0; attempt < 50 && !done; ++attempt) {
        pid_t child = spawn(command, "pactl.log");
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
      if (!done) {
        failure_ = "pactl " + command[1] + " failed on PipeWire: " + tail("pactl.log");
        return;
      }
    }
  }

  pid_t spawn(const std::vector<std::string>& arguments, const std::string& log) {
    std::vector<std::string> copy = arguments;
    std::vector<char*> argv;
    for (auto& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const std::filesystem::path logFile = folder_ / log;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, STDIN_FILENO);
      const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  // Connects until the socket answers, for ten seconds at most.
  static bool acceptsConnections(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(fd);
      if (result == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::string tail(const std::string& log) const {
    std::string output = std::filesystem::exists(folder_ / log) ? readFile(folder_ / log) : std::string();
    if (output.size() > 2000) output = output.substr(output.size() - 2000);
    return output.empty() ? "no output" : output;
  }

  std::vector<std::string> setup_;
  TempFolder folder_;
  std::string failure_;
  pid_t bus_ = -1, pipewire_ = -1, manager_ = -1, pulse_ = -1;
  SavedEnvironment environment_;
};

}  // namespace vorn::testing
