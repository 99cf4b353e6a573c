#pragma once
// A program run as a child process whose standard output is read as it comes.
//
//   auto child = ChildProcessLauncher::current().launch({
//       .executable = "/usr/bin/tool",
//       .arguments = {"--follow"},
//       .onOutput = [](std::string_view bytes) { ... },        // the reader thread
//       .onExit = [](ChildProcessExit end) { ... },            // once, after the last output
//   });
//
// The child's standard input and standard error are the null device, its signal mask is
// empty and its signals have their default actions. Its output is read by a thread of
// the child's own, which calls onOutput with each piece in order (a line may be split
// across pieces) and, once the child has ended and its output is drained, marks it ended
// (isRunning() false, waitUntilExit() returns) and calls onExit. The callbacks must not
// destroy the ChildProcess that calls them.
//
// Releasing a ChildProcess whose child still runs terminates the child (SIGTERM, then
// SIGKILL when it has not ended within a second), reaps it and waits for the reader.
//
// Code reaches the launcher through ChildProcessLauncher::current(), which tests replace
// with a FakeChildProcessLauncher (ScopedChildProcessLauncher). Launching is safe from any
// thread; one ChildProcess is used by one owner at a time, except isRunning(), which any
// thread may ask.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

// How a child ended: its exit status, or the signal that ended it.
struct ChildProcessExit {
  enum class Reason { exit, uncaughtSignal };
  Reason reason = Reason::exit;
  int status = 0;
  friend bool operator==(const ChildProcessExit&, const ChildProcessExit&) = default;
};

struct ChildProcessSpec {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after the program name, which is `executable`
  std::function<void(std::string_view bytes)> onOutput;
  std::function<void(const ChildProcessExit& end)> onExit;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual std::int32_t pid() const = 0;
  // True until the child has ended and its output has been delivered.
  virtual bool isRunning() const = 0;
  // Asks the child to end (SIGTERM). Returns at once.
  virtual void terminate() = 0;
  // Blocks until the child has ended and its output is drained; gives how it ended.
  virtual ChildProcessExit waitUntilExit() = 0;
};

class ChildProcessLauncher {
 public:
  virtual ~ChildProcessLauncher() = default;

  // Starts the program. Throws std::system_error when it cannot be started (missing, not
  // executable, out of resources); nothing is left running then.
  virtual std::unique_ptr<ChildProcess> launch(ChildProcessSpec spec) const = 0;

  static const ChildProcessLauncher& current() { return currentService<ChildProcessLauncher>(system()); }
  static const ChildProcessLauncher& system();
};

using ScopedChildProcessLauncher = ScopedService<ChildProcessLauncher>;

}  // namespace vorn
