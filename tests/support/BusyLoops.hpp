#pragma once
// A busy machine, as a desktop is during a call: child processes that do nothing but spin
// on the processor, each on a core of its own while the scheduler lets it. Started when
// made, killed by their process ids and reaped when destroyed (or with the test process).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/ChildProcesses.hpp"

namespace vorn::testing {

class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    const pid_t parent = ::getpid();
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t& pid : pids_) killAndReap(pid);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  unsigned count() const { return static_cast<unsigned>(pids_.size()); }

  // Half the machine's processors (at least one).
  static unsigned halfTheCores() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace vorn::testing
