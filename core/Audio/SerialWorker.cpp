/*
 * Runs queued jobs on one thread, which sleeps on a condition variable shared with
 * waitUntilIdle(); the queue and its flags change only under the mutex.
 */
#include "Audio/SerialWorker.hpp"

#include "Platform/ThreadTraits.hpp"

namespace vorn {

SerialWorker::SerialWorker(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SerialWorker::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void SerialWorker::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return jobs_.empty() && !running_; });
}

void SerialWorker::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void SerialWorker::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  changed_.notify_all();
}

void SerialWorker::run() {
  ThreadTraits::nameCurrentThread(label_);
  ThreadTraits::lowerCurrentThreadPriority();
  std::unique_lock lock(mutex_);
  for (;;) {
    // Stopping overrides a pause, so the destructor still gets held-back jobs run; an empty queue
    // after this wait therefore means stopping.
    changed_.wait(lock, [&] { return stopping_ || (!paused_ && !jobs_.empty()); });
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    lock.unlock();
    try {
      job();
    } catch (...) {
    }
    // Destroys the job's captures outside the lock and before running_ clears, so waitUntilIdle()
    // returns only once they are gone.
    job = nullptr;
    lock.lock();
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace vorn
