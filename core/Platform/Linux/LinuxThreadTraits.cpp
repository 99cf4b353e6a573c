#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "Platform/ThreadTraits.hpp"

namespace vorn::ThreadTraits {

void nameCurrentThread(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

void lowerCurrentThreadPriority() {
  // On Linux the nice value belongs to the thread given by its id; 10 is the customary
  // level of background utilities.
  const auto id = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, id, 10);
}

}  // namespace vorn::ThreadTraits
