/*
 * Starts programs with posix_spawn, their standard output on a pipe and their input and errors on
 * /dev/null. A reader thread for each child passes output to onOutput, reaps the child, records
 * its end under the mutex and then calls onExit. Both callbacks run on that thread, which the
 * destructor joins, so a callback must not destroy the child object. The recorded end is what
 * isRunning(), terminate(), waitUntilExit() and the destructor go by.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "Platform/ChildProcess.hpp"

extern char** environ;

namespace vorn {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
constexpr auto kTerminationGrace = std::chrono::seconds(1);

// A process file descriptor lets the reader see the child end even when a grandchild
// keeps the output pipe open, and lets signals reach exactly this child, never a process
// that inherited its pid. Kernels without one fall back to end-of-output and kill().
int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendSignal(int pidFd, pid_t pid, int signal) {
  if (pidFd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, signal, nullptr, 0));
  return ::kill(pid, signal);
}

ChildProcessExit exitFromStatus(int status) {
  // The number is a signal or an exit code, depending on the reason: a child killed by SIGKILL
  // gives uncaughtSignal with 9, one that calls exit(3) gives exit with 3.
  if (WIFSIGNALED(status)) return {ChildProcessExit::Reason::uncaughtSignal, WTERMSIG(status)};
  if (WIFEXITED(status)) return {ChildProcessExit::Reason::exit, WEXITSTATUS(status)};
  return {ChildProcessExit::Reason::exit, -1};
}

class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, int outputFd, ChildProcessSpec spec)
      : pid_(pid),
        outputFd_(outputFd),
        pidFd_(openPidFd(pid)),
        onOutput_(std::move(spec.onOutput)),
        onExit_(std::move(spec.onExit)) {
    // The thread starts in the body, once every member it uses has been constructed.
    reader_ = std::thread([this] { readUntilEnd(); });
  }

  ~PosixChildProcess() override {
    std::unique_lock lock(mutex_);
    if (!end_) {
      sendSignal(pidFd_, pid_, SIGTERM);
      // The wait releases the mutex, which the reader needs to record the end. A child that
      // outlasts the grace period after SIGTERM gets SIGKILL, which it cannot catch or ignore.
      if (!ended_.wait_for(lock, kTerminationGrace, [&] { return end_.has_value(); })) {
        sendSignal(pidFd_, pid_, SIGKILL);
      }
    }
    // Joining with the mutex held would deadlock, since the reader locks it to record the end. The
    // descriptors are closed only after the join, because the reader uses them until then.
    lock.unlock();
    reader_.join();
    ::close(outputFd_);
    if (pidFd_ >= 0) ::close(pidFd_);
  }

  std::int32_t pid() const override { return pid_; }

  bool isRunning() const override {
    std::lock_guard lock(mutex_);
    return !end_.has_value();
  }

  void terminate() override {
    std::lock_guard lock(mutex_);
    // After the end is recorded the pid may belong to another process, so nothing is sent.
    if (!end_) sendSignal(pidFd_, pid_, SIGTERM);
  }

  ChildProcessExit waitUntilExit() override {
    std::unique_lock lock(mutex_);
    // Returns at once when the end is already recorded. Called from onOutput it would wait
    // forever, as the thread that records the end would be the one waiting.
    ended_.wait(lock, [&] { return end_.has_value(); });
    return *end_;
  }

 private:
  void deliver(const char* bytes, ssize_t count) {
    if (onOutput_) onOutput_(std::string_view(bytes, static_cast<std::size_t>(count)));
  }

  // Reads one piece; false once the output has ended or failed, or (on a non-blocking
  // descriptor) when nothing more is waiting.
  bool readOnce(char* buffer) {
    for (;;) {
      const ssize_t n = ::read(outputFd_, buffer, kReadSize);
      if (n > 0) {
        deliver(buffer, n);
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;  // end of output, nothing more waiting (when draining), or an error
    }
  }

  void readUntilEnd() {
    std::string storage(kReadSize, '\0');
    char* buffer = storage.data();
    bool outputOpen = true;
    for (;;) {
      // poll() skips a negative descriptor. Without the -1, a pipe at its end would report POLLHUP
      // on every round and the loop would spin until the child ended.
      pollfd fds[2] = {{outputOpen ? outputFd_ : -1, POLLIN, 0}, {pidFd_, POLLIN, 0}};
      // With the output ended and no process descriptor there is nothing left to poll; the
      // blocking waitpid() below waits for the end.
      if (!outputOpen && pidFd_ < 0) break;
      if (::poll(fds, pidFd_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!readOnce(buffer)) outputOpen = false;
      }
      if (pidFd_ >= 0 && (fds[1].revents & POLLIN)) {
        // The child has ended: take what it wrote, without waiting for writers it left
        // behind.
        if (outputOpen) {
          ::fcntl(outputFd_, F_SETFL, ::fcntl(outputFd_, F_GETFL) | O_NONBLOCK);
          while (readOnce(buffer)) {
          }
        }
        break;
      }
    }
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // When waitpid() fails, the status is unknown and the end is reported as exit with -1, so
    // waiters are still released.
    const ChildProcessExit end =
        reaped == pid_ ? exitFromStatus(status) : ChildProcessExit{ChildProcessExit::Reason::exit, -1};
    {
      std::lock_guard lock(mutex_);
      end_ = end;
      ended_.notify_all();
    }
    // Called after the end is recorded and without the mutex, so the callback can use isRunning()
    // or waitUntilExit(). A waiter may return before the callback has run.
    if (onExit_) onExit_(end);
  }

  const pid_t pid_;
  const int outputFd_;
  // -1 when the kernel gave no process descriptor.
  const int pidFd_;
  std::function<void(std::string_view)> onOutput_;
  std::function<void(const ChildProcessExit&)> onExit_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  // Empty while the child runs, guarded by mutex_, and set once by the reader.
  std::optional<ChildProcessExit> end_;
  std::thread reader_;
};

// Owns the spawn attributes and file actions for one launch.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class PosixChildProcessLauncher final : public ChildProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> launch(ChildProcessSpec spec) const override {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot make the output pipe");
    }
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy at descriptor 1 stays open across exec, while the pipe's own descriptors close
    // there because of O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // Signals this process ignores (SIGPIPE in the server) or blocks must not carry over.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&setup.attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &signals);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // These pointers refer to `program` and to the strings in `spec`, so `spec` may be moved from
    // only after the spawn.
    std::vector<char*> argv;
    std::string program = spec.executable.native();
    argv.push_back(program.data());
    for (std::string& argument : spec.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno. The parent's write end is
    // closed right afterwards: while it stayed open, the reader would never see the end of the
    // output.
    const int status = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    ::close(pipeFds[1]);
    if (status != 0) {
      ::close(pipeFds[0]);
      throw std::system_error(status, std::generic_category(), "cannot start " + program);
    }
    return std::make_unique<PosixChildProcess>(pid, pipeFds[0], std::move(spec));
  }
};

}  // namespace

const ChildProcessLauncher& ChildProcessLauncher::system() {
  static const PosixChildProcessLauncher instance;
  return instance;
}

}  // namespace vorn
