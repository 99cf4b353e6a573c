#pragma once
// The task-local values that child work inherits from the thread that starts it: the
// meeting being worked on, which the logger writes into every event. Task captures them
// when it starts work and binds them again on the new thread.

#include <optional>

#include "Infra/Logging/VornLog.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

struct TaskLocals {
  std::optional<UUID> meetingID;

  // The values bound on the calling thread.
  static TaskLocals capture() { return TaskLocals{VornLog::meetingID()}; }

  // Binds captured values on the calling thread for its lifetime, restoring the previous
  // ones after. Make it and let it end on the same thread.
  class Scope {
   public:
    explicit Scope(const TaskLocals& locals) : meeting_(locals.meetingID) {}

   private:
    VornLog::MeetingScope meeting_;
  };
};

}  // namespace vorn
