#pragma once
// Records one short voice sample for enrolling a speaker: from the microphone into the
// WAV file "vorn-enroll-<UUID>.wav" in the program's cache folder (AppFolders::cache(),
// made private when missing; the file private too), until `targetSeconds` are reached or
// the user stops after at least minSeconds, publishing progress, the input level and
// finally the finished file. Used on the main thread (SerialExecutor::main()), where its 0.1 s
// progress timer runs; the sink is written from the sound system's thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Audio/SpeechSampleSink.hpp"
#include "Audio/SpeechSampleSource.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Date.hpp"

namespace vorn {

class SpeechSampleRecorder {
 public:
  static constexpr double defaultTargetSeconds = 15;
  static constexpr double minSeconds = 5;
  static constexpr std::chrono::milliseconds kTickInterval{100};

  using SourceFactory = std::function<std::unique_ptr<SpeechSampleSource>()>;
  using Clock = std::function<Date()>;

  SpeechSampleRecorder(double targetSeconds, SourceFactory makeSource, Clock now);
  // Stops a running recording (its file stays where it is).
  ~SpeechSampleRecorder();
  SpeechSampleRecorder(const SpeechSampleRecorder&) = delete;
  SpeechSampleRecorder& operator=(const SpeechSampleRecorder&) = delete;

  Observable<bool> isRecording{false};
  Observable<double> elapsed{0};  // seconds recorded, at most targetSeconds
  Observable<double> level{0};    // the input level, 0 ... 1
  Observable<std::optional<std::filesystem::path>> finishedURL{std::nullopt};

  // Starts a new recording, deleting every file of an earlier one. Throws
  // CaptureError::microphoneSilent without a usable input, the file layer's error when the
  // file cannot be created, the input's error when it does not start; nothing is left
  // behind then.
  void start();
  // Finishes the recording once at least minSeconds have been recorded (by the last
  // tick); earlier, nothing happens.
  void stop();
  // Ends any recording and deletes its files; finishedURL becomes none.
  void cancel();
  // cancel(), then elapsed and level back to 0.
  void reset();
  // The timer's step: publishes the level and the elapsed time, and finishes the
  // recording when the target is reached.
  void tick();

  double targetSeconds() const { return targetSeconds_; }
  std::optional<std::filesystem::path> pendingURL() const { return pendingURL_; }

 private:
  void scheduleTick();
  void tearDown();
  void finish();

  double targetSeconds_;
  SourceFactory makeSource_;
  Clock now_;
  std::unique_ptr<SpeechSampleSource> source_;
  std::shared_ptr<SpeechSampleSink> sink_;
  std::optional<std::filesystem::path> pendingURL_;
  std::optional<Date> startedAt_;
  ScheduledJob timer_;
  // The timer's jobs hold this weakly: a recorder that is gone is not ticked.
  std::shared_ptr<SpeechSampleRecorder*> self_ = std::make_shared<SpeechSampleRecorder*>(this);
};

}  // namespace vorn
