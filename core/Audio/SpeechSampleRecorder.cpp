/*
 * Runs one timed voice recording at a time and publishes its progress. start() builds a source and
 * a sink, then a self-renewing timer calls tick(), which reads the level and the clock and calls
 * finish() at the target; stop() can finish earlier, and cancel() discards. Each of these endings
 * passes through tearDown(), so the sink is closed before the file's path is published or the file
 * deleted.
 */
#include "Audio/SpeechSampleRecorder.hpp"

#include "Infra/UUID.hpp"
#include "Platform/AppFolders.hpp"
#include "Platform/FileIO.hpp"

namespace vorn {

namespace {

void deleteQuietly(const std::filesystem::path& file) {
  try {
    FileIO::current().remove(file);
  } catch (...) {
  }
}

}  // namespace

SpeechSampleRecorder::SpeechSampleRecorder(double targetSeconds, SourceFactory makeSource, Clock now)
    : targetSeconds_(targetSeconds), makeSource_(std::move(makeSource)), now_(std::move(now)) {}

SpeechSampleRecorder::~SpeechSampleRecorder() {
  timer_.cancel();
  if (source_) source_->stop();
  if (sink_) sink_->close();
}

void SpeechSampleRecorder::start() {
  cancel();
  elapsed.set(0);
  level.set(0);

  std::unique_ptr<SpeechSampleSource> source = makeSource_();
  const AudioInputFormat format = source->inputFormat();
  // A recording of the user's voice: kept in the program's own cache folder, which only
  // the user may enter, not in the temporary folder every user shares.
  const std::filesystem::path folder = AppFolders::cache();
  FileIO::current().createDirectories(folder);
  const std::filesystem::path url = folder / ("vorn-enroll-" + UUID::random().uuidString() + ".wav");
  std::shared_ptr<SpeechSampleSink> sink;
  try {
    sink = std::make_shared<SpeechSampleSink>(url, format);
  } catch (...) {
    deleteQuietly(url);
    throw;
  }
  try {
    source->start(sink);
  } catch (...) {
    // The source stops before the sink it feeds is closed. The members are still unset here, so a
    // failed start leaves the recorder idle.
    source->stop();
    sink->close();
    deleteQuietly(url);
    throw;
  }

  source_ = std::move(source);
  sink_ = std::move(sink);
  pendingURL_ = url;
  startedAt_ = now_();
  isRecording.set(true);
  finishedURL.set(std::nullopt);
  scheduleTick();
}

void SpeechSampleRecorder::scheduleTick() {
  std::weak_ptr<SpeechSampleRecorder*> weak = self_;
  timer_ = SerialExecutor::main().postAfter(kTickInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    SpeechSampleRecorder& recorder = **self;
    recorder.tick();
    // Repeats while a recording runs; teardown cancels the next one.
    if (recorder.startedAt_) recorder.scheduleTick();
  });
}

void SpeechSampleRecorder::tick() {
  if (!startedAt_ || !sink_) return;
  level.set(sink_->latestLevel());
  // Time comes from the clock, not from counted samples: 15.04 s against a target of 15 publishes
  // 15 and finishes the recording.
  const double seconds = now_().timeIntervalSinceReferenceDate - startedAt_->timeIntervalSinceReferenceDate;
  elapsed.set(std::min(targetSeconds_, seconds));
  if (elapsed.value() >= targetSeconds_ && pendingURL_) finish();
}

void SpeechSampleRecorder::stop() {
  if (!isRecording.value()) return;
  // Measured at the last tick: a call at 5.05 s is ignored if that tick read 4.98.
  if (elapsed.value() < minSeconds) return;
  if (pendingURL_) finish();
}

void SpeechSampleRecorder::finish() {
  // Copied first, because tearDown() clears pendingURL_; observers of finishedURL then find
  // isRecording already false.
  const std::filesystem::path file = *pendingURL_;
  tearDown();
  finishedURL.set(file);
}

void SpeechSampleRecorder::cancel() {
  // Both paths are collected before tearDown() clears the pending one, and the files are deleted
  // only after it has closed the sink.
  std::vector<std::filesystem::path> files;
  if (finishedURL.value()) files.push_back(*finishedURL.value());
  if (pendingURL_) files.push_back(*pendingURL_);
  tearDown();
  finishedURL.set(std::nullopt);
  for (const auto& file : files) deleteQuietly(file);
}

void SpeechSampleRecorder::reset() {
  cancel();
  elapsed.set(0);
  level.set(0);
}

void SpeechSampleRecorder::tearDown() {
  timer_.cancel();
  timer_ = ScheduledJob();
  if (source_) source_->stop();
  if (sink_) sink_->close();
  source_.reset();
  sink_.reset();
  pendingURL_.reset();
  startedAt_.reset();
  isRecording.set(false);
}

}  // namespace vorn
