#include "Audio/ProcessTapRecorder.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "Infra/Text/Unicode.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

std::string describe(const ProcessTapRecorder::TapError::Case& value) {
  using TapError = ProcessTapRecorder::TapError;
  if (const auto* missing = std::get_if<TapError::noMatchingProcess>(&value)) {
    return "no audio process matches " + missing->name;
  }
  if (const auto* status = std::get_if<TapError::osStatus>(&value)) {
    return status->step + " failed (" + std::to_string(status->code) + ")";
  }
  return "the tap's audio format cannot be used";
}

ProcessTapRecorder::TapError tapErrorOf(const SystemAudioError& error) {
  using TapError = ProcessTapRecorder::TapError;
  switch (error.kind()) {
    case SystemAudioError::Kind::listing:
      return TapError(TapError::osStatus{std::string(ProcessTapRecorder::kListStep), error.code()});
    case SystemAudioError::Kind::accessDenied:
      return TapError(TapError::osStatus{std::string(ProcessTapRecorder::kCreateTapStep), error.code()});
    case SystemAudioError::Kind::badFormat:
      return TapError(TapError::badFormat{});
    case SystemAudioError::Kind::streamFailed:
      break;
  }
  return TapError(TapError::osStatus{std::string(ProcessTapRecorder::kStartStep), error.code()});
}

// A tap's buffer into `ring`, mono: the tap's real-time path converts and copies, nothing else.
void write(CaptureRingContext& ring, const AudioInputBuffer& buffer) {
  if (buffer.interleaved) {
    ring.writeInterleavedToMono(buffer.channels[0], buffer.channelCount, buffer.frames);
  } else {
    ring.writeMixedToMono(buffer.channels, buffer.channelCount, buffer.frames);
  }
}

}  // namespace

ProcessTapRecorder::TapError::TapError(Case value) : std::runtime_error(describe(value)), value_(std::move(value)) {}

ProcessTapRecorder::ProcessTapRecorder() = default;

ProcessTapRecorder::~ProcessTapRecorder() {
  // Ends the tap at once, before the ring it writes into goes: a recorder dropped without
  // stop() keeps nothing more, so it waits for nothing.
  tap_.reset();
}

std::vector<ProcessTapRecorder::AudioProcess> ProcessTapRecorder::listAudioProcesses() {
  try {
    return SystemAudio::current().audioProcesses();
  } catch (const SystemAudioError& error) {
    throw tapErrorOf(error);
  }
}

bool ProcessTapRecorder::matches(const AudioProcess& process, std::string_view bundlePrefix) {
  if (process.bundleID.empty()) return false;
  return Unicode::lowercased(Unicode::nfc(process.bundleID)).find(Unicode::lowercased(Unicode::nfc(bundlePrefix))) !=
         std::string::npos;
}

void ProcessTapRecorder::start(const Mode& mode, std::optional<double> sampleRate) {
  SystemAudioTapRequest request;
  request.sampleRate = sampleRate;
  const std::vector<AudioProcess> processes = listAudioProcesses();
  if (const auto* group = mode.as<Mode::processGroup>()) {
    for (const AudioProcess& process : processes) {
      if (matches(process, group->bundlePrefix)) request.processes.push_back(process.objectID);
    }
    if (request.processes.empty()) throw TapError(TapError::noMatchingProcess{group->bundlePrefix});
    request.joins = [prefix = group->bundlePrefix](const AudioProcess& process) { return matches(process, prefix); };
    // The live view's callback: stamp its anchor once, convert and copy, as the track's.
    request.live = [this](const AudioInputBuffer& buffer) {
      if (!buffer.channels) return;
      const double rate = sampleRate_.load(std::memory_order_relaxed);
      if (buffer.hostTime) liveAnchor_.offerBuffer(*buffer.hostTime, liveReceived_, rate);
      liveReceived_ += buffer.frames;
      write(liveContext_, buffer);
    };
  } else {
    request.systemWide = true;
    const std::int32_t self = ProcessInfo::current().processIdentifier();
    for (const AudioProcess& process : processes) {
      if (process.pid == self) request.excluding.push_back(process.objectID);
    }
  }

  // The ring grows to the rate before the tap delivers when the rate is known; else the
  // tap's first audio goes into the present ring and the larger one follows it.
  auto growRing = [this](double rate) {
    const std::size_t bytes = ringBytes(rate);
    if (bytes == 0 || (bytes > context_.capacity() && !context_.grow(bytes))) throw std::bad_alloc();
  };
  if (sampleRate) growRing(*sampleRate);

  // The rate the callback times buffers by; the tap's own replaces it below.
  if (sampleRate) sampleRate_.store(*sampleRate, std::memory_order_relaxed);
  std::unique_ptr<SystemAudioTap> tap;
  try {
    // The tap's real-time callback: stamp the anchor once, convert and copy; nothing else.
    tap = SystemAudio::current().startTap(request, [this](const AudioInputBuffer& buffer) {
      const double rate = sampleRate_.load(std::memory_order_relaxed);
      if (buffer.hostTime && *buffer.hostTime != 0) anchor_.offerBuffer(*buffer.hostTime, framesReceived_, rate);
      if (!buffer.channels) return;
      anchor_.offerBound(buffer.latestHostTime, buffer.frames, framesReceived_, rate);
      framesReceived_ += buffer.frames;
      write(context_, buffer);
    });
  } catch (const SystemAudioError& error) {
    throw tapErrorOf(error);
  }
  const SystemAudioFormat format = tap->format();
  if (!(format.sampleRate > 0) || format.channelCount <= 0) {
    tap.reset();
    throw TapError(TapError::badFormat{});
  }
  growRing(format.sampleRate);  // a throw stops the tap on its way out
  sampleRate_.store(format.sampleRate, std::memory_order_relaxed);
  hasLiveView_ = tap->hasLiveView();
  tap_ = std::move(tap);
}

std::int64_t ProcessTapRecorder::readLive(std::int16_t* samples, std::int64_t most, std::int64_t& first) {
  first = liveTaken_;
  const auto read = static_cast<std::int64_t>(
      liveContext_.read(samples, static_cast<std::size_t>(std::max<std::int64_t>(most, 0)) * sizeof(std::int16_t)) /
      sizeof(std::int16_t));
  liveTaken_ += read;
  return read;
}

void ProcessTapRecorder::stop(const SystemAudioTap::WhileStopping& whileStopping) {
  if (!tap_) return;
  // The tap's last audio may leave some out too: counted once it has been delivered. A
  // tap whose stop failed is released all the same, so nothing more reaches the ring.
  try {
    tap_->stop(whileStopping);
  } catch (...) {
    release();
    throw;
  }
  release();
}

void ProcessTapRecorder::release() {
  dropped_ = tap_->droppedFrames();
  leftOut_ = tap_->streamsLeftOut();
  tap_.reset();
}

std::int64_t ProcessTapRecorder::takeDroppedFrames() {
  if (tap_) dropped_ = tap_->droppedFrames();
  const std::int64_t taken = dropped_ - droppedTaken_;
  droppedTaken_ = dropped_;
  return taken + context_.takeLostSamples();
}

int ProcessTapRecorder::takeStreamsLeftOut() {
  if (tap_) leftOut_ = tap_->streamsLeftOut();
  const int taken = leftOut_ - leftOutTaken_;
  leftOutTaken_ = leftOut_;
  return taken;
}

std::size_t ProcessTapRecorder::ringBytes(double sampleRate) {
  const double needed = (SystemAudioTap::kLongestCatchUpSeconds + 2) * sampleRate * sizeof(std::int16_t);
  std::size_t bytes = CaptureRingContext::kRingBytes;
  while (static_cast<double>(bytes) < needed) {
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) return 0;
    bytes *= 2;
  }
  return bytes;
}

}  // namespace vorn
