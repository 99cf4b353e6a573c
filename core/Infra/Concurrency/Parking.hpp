#pragma once
// Knowing when background work has nothing left to do, so that tests can act on a quiet
// system instead of waiting for real time to pass.
//
// Every thread that Task or DetachedTask starts counts as a task while it runs. A task is
// parked while it blocks in one of the concurrency layer's waits (sleepFor, AsyncStream's
// next(), waiting for another task, a call handed to an executor) and the thing it waits
// for has not happened yet. Code that blocks in a wait of its own (a test's scripted
// engine holding a call until released, say) marks it with a Parking::Scope.
//
// waitUntilIdle() returns once every task is parked or done: after a test advances a
// FakeClock, releases a scripted call or drains the main executor, it knows that every
// task has taken that step.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace vorn::Parking {

// Marks the calling thread as parked for the scope's lifetime, unless `ready` answers
// true: `ready` tells whether what the thread waits for has happened (the thread then
// counts as running, about to wake). `ready` is called from other threads, with no lock of
// the caller's held, so it must take whatever lock its state needs; make and end the scope
// without holding such a lock. On a thread that is no task, the scope does nothing.
//
// A wait that consumes what it waited for (a value taken from a queue) calls wake() under
// its own lock, before taking it: from then on the thread counts as running although
// `ready` may answer false again.
class Scope {
 public:
  explicit Scope(std::function<bool()> ready);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void wake() { awake_.store(true); }

 private:
  std::atomic<bool> awake_ = false;
  bool active_ = false;
};

// Counts a new thread as a task. The thread that starts it calls taskStarting() before
// starting it, so that the task counts from that moment on (a task not yet running is not
// parked), and the new thread puts a TaskScope around its work, which ends the count.
// Task and DetachedTask do both. A start that fails calls taskStartFailed().
void taskStarting();
void taskStartFailed();

class TaskScope {
 public:
  TaskScope();
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
};

// Blocks until every running task is parked on something that has not happened. The
// real-time guard only keeps a broken test from hanging forever; returns false when it
// expired. Tests only.
bool waitUntilIdle(std::chrono::seconds guard = std::chrono::seconds(30));

// The number of tasks running right now, parked or not.
std::size_t taskCount();

}  // namespace vorn::Parking
