#pragma once
// A serial queue of background jobs on one thread of its own, made on first use: jobs run
// one at a time in the order they were queued (first in, first out), at a low priority so
// that they never compete with recording or the user interface. Jobs must not throw (an
// escaping exception is dropped). Safe to use from any thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vorn {

class SerialWorker {
 public:
  using Job = std::function<void()>;

  // `label` names the thread (cut to the 15 bytes Linux keeps).
  explicit SerialWorker(std::string label);
  // Runs the jobs already queued, then ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(Job job);
  // Blocks until the queue is empty and no job runs. Tests only: it waits on real work.
  void waitUntilIdle();
  // Holds back the jobs not yet begun until resume(); a job running goes on. Tests only,
  // to keep background work out of a step they count; resume before waiting until idle.
  void pause();
  void resume();

  const std::string& label() const { return label_; }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool running_ = false;
  bool paused_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorn
