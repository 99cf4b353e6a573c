#pragma once
// Private D-Bus message buses for tests: a dbus-daemon of the test's own on a socket in a
// temporary folder, standing in for the session bus or the system bus. While it runs, the
// test process's DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS names it, so every
// connection the code under test makes reaches it and nothing of the machine's own. The
// daemon is killed by its process id (also when the test process dies first) and the
// variable restored.
//
// FakeBusService is a service on such a bus, written with sd-bus: it owns a name and
// answers method calls on a thread of its own with whatever its handlers reply.
//
//   PrivateBus session(PrivateBus::Kind::session);
//   if (!session.running()) GTEST_SKIP() << session.failure();
//   FakeBusService gnome(session.address(), "org.gnome.SessionManager");
//   gnome.on("GetInhibitors", [](sd_bus_message* call) { ... reply ... });

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcesses.hpp"
#include "support/SessionBusConfig.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

// Puts an environment variable in force and restores it when it goes.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class PrivateBus {
 public:
  enum class Kind { session, system };

  explicit PrivateBus(Kind kind) { start(kind); }
  ~PrivateBus() {
    kill();
    variable_.reset();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return pid_ > 0; }
  // Why the daemon is not running ("" while it runs).
  const std::string& failure() const { return failure_; }
  std::string address() const { return "unix:path=" + (folder_ / "bus").string(); }

  // Kills the daemon now (a bus that goes away). Idempotent.
  void kill() {
    killAndReap(pid_);
  }

 private:
  void start(Kind kind) {
    const char* executable = "/usr/bin/dbus-daemon";
    if (::access(executable, X_OK) != 0) {
      failure_ = "dbus-daemon is not installed (scripts/install-deps installs it)";
      return;
    }
    const auto config = folder_.write("bus.conf", sessionBusConfig(folder_ / "bus"));
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      failure_ = "cannot make a pipe";
      return;
    }
    std::vector<std::string> arguments = {executable, "--config-file=" + config.string(), "--nofork",
                                          "--syslog-only", "--print-address=" + std::to_string(ready[1])};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      failure_ = "cannot start dbus-daemon";
      return;
    }
    if (pid == 0) {
      // The daemon dies with the test process, whatever ends it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::fcntl(ready[1], F_SETFD, 0);  // the daemon writes its address here once it listens
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(ready[1]);
    pid_ = pid;
    // The address line comes once the socket listens; the guard only keeps a broken
    // daemon from hanging the test.
    std::string line;
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < guard) {
      pollfd event{ready[0], POLLIN, 0};
      if (::poll(&event, 1, 1000) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    if (line.find('\n') == std::string::npos) {
      kill();
      failure_ = "dbus-daemon did not start";
      return;
    }
    variable_.emplace(kind == Kind::session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS", address());
  }

  TempFolder folder_;
  pid_t pid_ = -1;
  std::string failure_;
  std::optional<ScopedVariable> variable_;
};

// A service on a bus: owns `name` and answers each method call whose member has a handler
// (on any object path, any interface) on a thread of its own; a call without a handler
// gets the UnknownMethod error. A handler replies (reply()) or leaves the caller waiting
// forever by not replying. Handlers run on the service's thread: what they read must be
// guarded (data()).
class FakeBusService {
 public:
  using Handler = std::function<void(sd_bus_message* call)>;

  FakeBusService(const std::string& address, const std::string& name) {
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, name.c_str(), 0) < 0 ||
        sd_bus_add_fallback(bus_, nullptr, "/", &FakeBusService::dispatch, this) < 0) {
      bus_ = sd_bus_close_unref(bus_);
      return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeBusService() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    sd_bus_flush_close_unref(bus_);
  }
  FakeBusService(const FakeBusService&) = delete;
  FakeBusService& operator=(const FakeBusService&) = delete;

  bool ready() const { return bus_ != nullptr; }

  void on(const std::string& member, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[member] = std::move(handler);
  }

  // Runs `change` with the service's lock held, so handlers see all of it or none.
  void update(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
  }

  // Sends the reply that `write` fills (nothing to fill for an empty reply).
  static void reply(sd_bus_message* call, const std::function<int(sd_bus_message*)>& write = nullptr) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(call, &reply) < 0) return;
    if (!write || write(reply) >= 0) sd_bus_send(sd_bus_message_get_bus(call), reply, nullptr);
    sd_bus_message_unref(reply);
  }

 private:
  static int dispatch(sd_bus_message* call, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeBusService*>(userdata);
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(call, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL ||
        !sd_bus_message_get_member(call)) {
      return 0;
    }
    std::lock_guard lock(self->mutex_);
    const auto found = self->handlers_.find(sd_bus_message_get_member(call));
    if (found == self->handlers_.end()) return 0;
    found->second(call);
    return 1;
  }

  void run() {
    for (;;) {
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      pollfd events[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {stop_, POLLIN, 0}};
      if (::poll(events, 2, -1) < 0 && errno != EINTR) return;
      if (events[1].revents) return;
    }
  }

  sd_bus* bus_ = nullptr;
  int stop_ = -1;
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::thread thread_;
};

}  // namespace vorn::testing
