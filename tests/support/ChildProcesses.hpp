#pragma once
// Stopping a helper process a test started (a sound server, a bus, a keyring daemon): by
// its process id, at once, and reaped, so no daemon outlives the test that needed it.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>

namespace vorn::testing {

// Kills `pid` and waits for it; sets it to -1. Does nothing for a pid that is not positive,
// so it can be called again.
inline void killAndReap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

}  // namespace vorn::testing
