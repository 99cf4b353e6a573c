#pragma once
// A ChildProcessLauncher for tests: nothing runs; each launch gives a child that the test
// drives by hand, feeding its output in pieces of its choosing and ending it. Output and
// the end are delivered on the test's thread, synchronously, as the real reader thread
// would deliver them. A launch can be made to fail.

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "Platform/ChildProcess.hpp"

namespace vorn {

class FakeChildProcessLauncher final : public ChildProcessLauncher {
 public:
  // The test's handle on one launched child.
  class Child {
   public:
    explicit Child(ChildProcessSpec spec, std::int32_t pid) : spec_(std::move(spec)), pid_(pid) {}

    const ChildProcessSpec& spec() const { return spec_; }
    std::int32_t pid() const { return pid_; }

    // Delivers a piece of standard output; nothing once the child has ended or been released.
    void emit(std::string_view bytes) {
      std::function<void(std::string_view)> onOutput;
      {
        std::lock_guard lock(mutex_);
        if (ended_ || released_) return;
        onOutput = spec_.onOutput;
      }
      if (onOutput) onOutput(bytes);
    }

    // Ends the child with an exit status, delivering the end once.
    void exit(int status = 0) { end({ChildProcessExit::Reason::exit, status}); }

    void end(ChildProcessExit how) {
      std::function<void(const ChildProcessExit&)> onExit;
      {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = how;
        if (!released_) onExit = spec_.onExit;
      }
      if (onExit) onExit(how);
    }

    bool isRunning() const {
      std::lock_guard lock(mutex_);
      return !ended_;
    }
    // Whether terminate() was asked or the owner released the child while it ran.
    bool wasTerminated() const {
      std::lock_guard lock(mutex_);
      return terminated_;
    }
    bool wasReleased() const {
      std::lock_guard lock(mutex_);
      return released_;
    }

   private:
    friend class FakeChildProcessLauncher;
    ChildProcessSpec spec_;
    std::int32_t pid_;
    mutable std::mutex mutex_;
    std::optional<ChildProcessExit> ended_;
    bool terminated_ = false;
    bool released_ = false;
  };

  // When set, every launch throws std::system_error with this errno value.
  std::optional<int> failWith;
  // When set, every child has ended so at once (for callers that launch and wait).
  std::optional<ChildProcessExit> endAtLaunch;

  std::unique_ptr<ChildProcess> launch(ChildProcessSpec spec) const override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (failWith) throw std::system_error(*failWith, std::generic_category(), "cannot start " + spec.executable.native());
    auto child = std::make_shared<Child>(std::move(spec), 10000 + static_cast<std::int32_t>(children_.size()));
    children_.push_back(child);
    if (endAtLaunch) child->end(*endAtLaunch);
    return std::make_unique<Handle>(child);
  }

  // Every launch asked for, failed ones included.
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  // The children launched so far, oldest first.
  std::vector<std::shared_ptr<Child>> children() const {
    std::lock_guard lock(mutex_);
    return children_;
  }

 private:
  class Handle final : public ChildProcess {
   public:
    explicit Handle(std::shared_ptr<Child> child) : child_(std::move(child)) {}
    ~Handle() override {
      std::lock_guard lock(child_->mutex_);
      if (!child_->ended_) child_->terminated_ = true;
      child_->released_ = true;
    }
    std::int32_t pid() const override { return child_->pid(); }
    bool isRunning() const override { return child_->isRunning(); }
    void terminate() override {
      std::lock_guard lock(child_->mutex_);
      child_->terminated_ = true;
    }
    ChildProcessExit waitUntilExit() override {
      std::lock_guard lock(child_->mutex_);
      return child_->ended_.value_or(ChildProcessExit{ChildProcessExit::Reason::uncaughtSignal, 15});
    }

   private:
    std::shared_ptr<Child> child_;
  };

  mutable std::mutex mutex_;
  mutable int attempts_ = 0;
  mutable std::vector<std::shared_ptr<Child>> children_;
};

}  // namespace vorn
