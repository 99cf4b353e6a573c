#pragma once
// A busy machine, as a desktop is during a call: child processes that do nothing but spin
// on the processor, each on a core of its own while the scheduler lets it. Started when
// made, killed by their process ids and reaped when destroyed (or with the test process).

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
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

  // The processors this process may run on: its affinity, then its control group's
  // quota. Not the machine's count: a CI runner pinned to two cores of a larger host would
  // get loops for every core of the host, a load no desktop carries.
  static unsigned cores() {
    unsigned count = 1;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) count = std::max(1, CPU_COUNT(&set));
    if (const double quota = cgroupQuota(); quota > 0) {
      count = std::min(count, std::max(1u, static_cast<unsigned>(std::ceil(quota))));
    }
    return count;
  }
  // Half the processors (at least one).
  static unsigned halfTheCores() { return std::max(1u, cores() / 2); }
  // Three quarters of the processors (at least one): six of eight.
  static unsigned threeQuartersOfTheCores() { return std::max(1u, cores() * 3 / 4); }

 private:
  // Processors' worth of time the process's control group may use, 0 when unlimited or
  // unknown: cgroup v2's cpu.max ("max 100000" or "200000 100000"), else v1's CFS quota.
  static double cgroupQuota() {
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    while (std::getline(self, line)) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      const std::string path = line.substr(second + 1);
      if (controllers == ",,") {
        std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        double period = 0;
        if (max >> quota >> period && quota != "max" && period > 0) return std::stod(quota) / period;
      } else if (controllers.find(",cpu,") != std::string::npos) {
        for (const std::string dir : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
          std::ifstream quotaFile(dir + path + "/cpu.cfs_quota_us");
          std::ifstream periodFile(dir + path + "/cpu.cfs_period_us");
          double quota = 0, period = 0;
          if (quotaFile >> quota && periodFile >> period && quota > 0 && period > 0) return quota / period;
        }
      }
    }
    return 0;
  }

  std::vector<pid_t> pids_;
};

}  // namespace vorn::testing
