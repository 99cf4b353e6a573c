#pragma once
// Traits of the calling thread that the operating system keeps: its name (seen in
// debuggers, crash reports and `top -H`) and its scheduling priority.

#include <string_view>

namespace vorn::ThreadTraits {

// Names the calling thread; Linux keeps the first 15 bytes.
void nameCurrentThread(std::string_view name);
// Lowers the calling thread below ordinary work, for background jobs that must not compete
// with recording or the user interface. Failures are ignored.
void lowerCurrentThreadPriority();

}  // namespace vorn::ThreadTraits
