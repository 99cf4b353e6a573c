#pragma once
// The ambient context of the work running on the calling thread: the stop token through
// which that work is cancelled. Task binds it on the thread it starts; a thread that no
// task started has a token that is never stopped. Operations that may take long read it
// here instead of taking a token argument, so cancellation reaches them through any
// number of engine and store layers.

#include <stop_token>

namespace vorn {

namespace Cancellation {

// The stop token of the work on the calling thread.
std::stop_token currentToken();
// Whether the work on the calling thread has been cancelled.
bool isCancelled();
// Throws CancellationError when the work on the calling thread has been cancelled.
void check();

}  // namespace Cancellation

// Binds `token` as the calling thread's stop token for its lifetime, restoring the
// previous one after. Task uses it; tests use it to cancel work run on their own thread.
class ScopedStopToken {
 public:
  explicit ScopedStopToken(std::stop_token token);
  ~ScopedStopToken();
  ScopedStopToken(const ScopedStopToken&) = delete;
  ScopedStopToken& operator=(const ScopedStopToken&) = delete;

 private:
  std::stop_token previous_;
};

}  // namespace vorn
