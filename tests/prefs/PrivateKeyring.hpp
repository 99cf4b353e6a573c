#pragma once
// A private session bus with GNOME Keyring's secret service on it, for tests of the key
// store against a real service. Everything lives in a temporary folder: the bus's
// configuration and socket (a bus that starts nothing by itself: it knows no service
// files, so no prompter and no second keyring can appear), and the keyring's HOME and XDG
// folders. The keyring is started unlocked by a password fed on its standard input, as
// a login does, which makes the "login" collection, the default one.
//
// Both daemons are children of the test process, stopped by their process ids (and
// killed with the test process should it die first). The test process's environment is
// left alone: code under test is handed the bus address, and the command-line tools run
// with an environment of their own.
//
//   class MyTest : public vorn::testing::KeyringTest {};
//   TEST_F(MyTest, Stores) { SecretServiceStore::open(keyring().address(), ...); }
//
// Where a daemon is missing or does not start, the test is skipped with the reason.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ChildProcesses.hpp"
#include "support/Files.hpp"
#include "support/SessionBusConfig.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

// What a finished command said.
struct CommandResult {
  int status = -1;  // the exit status; -1 when it did not exit normally in time
  std::string output;
};

inline std::optional<std::filesystem::path> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A child of the test process with its own environment, standard input fed from
// `input` (then closed), standard output to `outputFd` (or the log file) and standard
// error to the log file, or to `outputFd` too when `errorsToOutput`. Dies with the test
// process.
inline pid_t spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& input, int outputFd, const std::filesystem::path& log,
                   bool errorsToOutput = false) {
  // Everything the child needs is made before the fork: after it, in a process with
  // threads, the child may not allocate.
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(in[0]);
    ::close(in[1]);
    return -1;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[0], STDIN_FILENO);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::dup2(outputFd >= 0 ? outputFd : (err >= 0 ? err : STDERR_FILENO), STDOUT_FILENO);
    if (errorsToOutput && outputFd >= 0) ::dup2(outputFd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (!input.empty()) {
    [[maybe_unused]] const ssize_t written = ::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  return pid;
}

// Reads `fd` to its end, or until the deadline.
inline std::string readAll(int fd, std::chrono::steady_clock::time_point deadline, bool oneLine = false) {
  std::string text;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (::poll(&ready, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (oneLine && text.find('\n') != std::string::npos) break;
  }
  return text;
}

class PrivateKeyring {
 public:
  enum class Start {
    busAndKeyring,       // the keyring unlocked, with its "login" collection
    busAndEmptyKeyring,  // a keyring daemon that holds no collection yet
    busOnly,
  };
  explicit PrivateKeyring(Start what = Start::busAndKeyring) { start(what); }
  ~PrivateKeyring() {
    if (probe_) g_object_unref(probe_);
    killAndReap(keyringPid_);
    killAndReap(busPid_);
  }
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  bool running() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  // The D-Bus address of the private bus.
  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  std::filesystem::path home() const { return folder_ / "home"; }

  // The environment of a desktop session on this bus, as KEY=value texts.
  std::vector<std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
            "HOME=" + home().string(),
            "XDG_RUNTIME_DIR=" + (folder_ / "runtime").string(),
            "XDG_DATA_HOME=" + (folder_ / "data").string(),
            "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
            "XDG_CACHE_HOME=" + (folder_ / "cache").string(),
            "DBUS_SESSION_BUS_ADDRESS=" + address_,
            "LC_ALL=C.UTF-8"};
  }

  // Runs a command (secret-tool, say) in the session, its standard output and error
  // read as one; waits at most ten seconds.
  CommandResult run(const std::vector<std::string>& arguments, const std::string& input = "") const {
    CommandResult result;
    auto program = findProgram(arguments.at(0));
    if (!program) {
      result.output = arguments[0] + " is not installed";
      return result;
    }
    std::vector<std::string> argv = arguments;
    argv[0] = program->string();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    pid_t pid = spawn(argv, environment(), input, out[1], folder_ / "commands.log", true);
    ::close(out[1]);
    result.output = readAll(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ::close(out[0]);
    if (pid <= 0) return result;
    // Its output has ended; give it a moment more to exit, then stop it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      ::poll(nullptr, 0, 10);
    }
    if (ended != pid) {
      killAndReap(pid);
      return result;
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
  }

  // A connection of the test's own to the private bus.
  GDBusConnection* connection() const { return probe_; }

  // The object paths of the items whose attributes match, unlocked and locked alike, as
  // the service lists them.
  std::vector<std::string> itemPaths(const std::vector<std::pair<std::string, std::string>>& attributes) const {
    GVariantBuilder match;
    g_variant_builder_init(&match, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [name, value] : attributes) g_variant_builder_add(&match, "{ss}", name.c_str(), value.c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        probe_, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "SearchItems", g_variant_new("(a{ss})", &match), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &error);
    std::vector<std::string> paths;
    if (!reply) {
      ADD_FAILURE() << (error ? error->message : "SearchItems failed");
      if (error) g_error_free(error);
      return paths;
    }
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(reply, "(aoao)", &unlocked, &locked);
    for (GVariantIter* list : {unlocked, locked}) {
      const gchar* path = nullptr;
      while (g_variant_iter_next(list, "&o", &path)) paths.emplace_back(path);
      g_variant_iter_free(list);
    }
    g_variant_unref(reply);
    return paths;
  }

  // The path of the collection the "default" alias names.
  std::string defaultCollection() const {
    GVariant* reply = g_dbus_connection_call_sync(
        probe_, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
        g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    std::string path;
    if (reply) {
      const gchar* text = nullptr;
      g_variant_get(reply, "(&o)", &text);
      path = text;
      g_variant_unref(reply);
    }
    return path;
  }

  // Locks the default collection, as the screen lock or a person's click does.
  void lockDefaultCollection() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        probe_, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new_parsed("(@ao ['/org/freedesktop/secrets/collection/login'],)"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_unref(reply);
  }

  // Stops the keyring and the bus, as the end of a session does.
  void stopSession() {
    killAndReap(keyringPid_);
    if (probe_) g_object_unref(probe_);
    probe_ = nullptr;
    killAndReap(busPid_);
  }

  // Starts the bus again at the same address, and the keyring on the same files.
  void startSession() {
    if (startBus()) startKeyring(true);
  }

  // Stops the keyring daemon and starts it again on the same files, as a crash and a
  // restart of the session's keyring do.
  void restartKeyring() {
    killAndReap(keyringPid_);
    waitForName(false);
    startKeyring(true);
  }

 private:
  void start(Start what) {
    for (const char* folder : {"home", "runtime", "data", "config", "cache"}) {
      std::filesystem::create_directories(folder_ / folder);
    }
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    if (!findProgram("dbus-daemon") || !findProgram("gnome-keyring-daemon")) {
      failure_ = "dbus-daemon or gnome-keyring-daemon is not installed (scripts/install-deps installs them)";
      return;
    }
    writeFile(folder_ / "bus.conf", sessionBusConfig(folder_ / "bus"));
    if (startBus() && what != Start::busOnly) startKeyring(what == Start::busAndKeyring);
  }

  bool startBus() {
    std::filesystem::remove(folder_ / "bus");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      failure_ = "no pipe";
      return false;
    }
    busPid_ = spawn({findProgram("dbus-daemon")->string(), "--config-file=" + (folder_ / "bus.conf").string(),
                     "--nofork", "--nosyslog", "--print-address=1"},
                    environment(), "", out[1], folder_ / "bus.log");
    ::close(out[1]);
    const std::string line = readAll(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(10), true);
    ::close(out[0]);
    if (busPid_ <= 0 || line.find('\n') == std::string::npos) {
      failure_ = "dbus-daemon did not start: " + readFile(folder_ / "bus.log");
      return false;
    }
    address_ = line.substr(0, line.find('\n'));
    GError* error = nullptr;
    probe_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!probe_) {
      failure_ = std::string("cannot connect to the private bus: ") + (error ? error->message : "");
      if (error) g_error_free(error);
      return false;
    }
    g_dbus_connection_set_exit_on_close(probe_, FALSE);
    return true;
  }

  void startKeyring(bool unlocked) {
    auto keyring = findProgram("gnome-keyring-daemon");
    std::vector<std::string> arguments = {keyring->string(), "--foreground", "--components=secrets"};
    if (unlocked) arguments.push_back("--unlock");
    keyringPid_ = spawn(arguments, environment(), unlocked ? "vorn-test-password" : "", -1, folder_ / "keyring.log");
    if (keyringPid_ <= 0 || !waitForName(true)) {
      failure_ = "gnome-keyring-daemon did not start: " + readFile(folder_ / "keyring.log");
      killAndReap(keyringPid_);
    }
  }

  // Until the secret service's name is owned (or not), ten seconds at most.
  bool waitForName(bool owned) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      GVariant* reply = g_dbus_connection_call_sync(probe_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.freedesktop.secrets"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                    nullptr);
      gboolean has = FALSE;
      if (reply) {
        g_variant_get(reply, "(b)", &has);
        g_variant_unref(reply);
      }
      if (static_cast<bool>(has) == owned) return true;
      if (owned && keyringPid_ > 0 && ::waitpid(keyringPid_, nullptr, WNOHANG) == keyringPid_) {
        keyringPid_ = -1;
        return false;
      }
      ::poll(nullptr, 0, 10);
    }
    return false;
  }

  TempFolder folder_;
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  std::string address_;
  GDBusConnection* probe_ = nullptr;
  std::string failure_;
};

// A fixture with a private keyring for each test; skips when it cannot start.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_.emplace();
    if (!keyring_->running()) GTEST_SKIP() << keyring_->failure();
  }
  void TearDown() override { keyring_.reset(); }

  PrivateKeyring& keyring() { return *keyring_; }

 private:
  std::optional<PrivateKeyring> keyring_;
};

}  // namespace vorn::testing
