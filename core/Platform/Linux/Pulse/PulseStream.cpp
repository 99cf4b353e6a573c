#include "Platform/Linux/Pulse/PulseStream.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "Platform/HostClock.hpp"

namespace vorn::pulse {

struct Stream::Callbacks {
  Connection* connection;
  ReadCallback onRead;
  WriteCallback onWrite;
  std::size_t frameBytes;
  std::size_t channels = 1;
  bool sixteenBit = false;
  // A 16-bit buffer as floats, a fragment at a time, on the loop's thread: made with the
  // stream, so the loop's thread never allocates for it, however much it is handed at once.
  std::vector<float> converted;
  std::int64_t delivered = 0;  // frames delivered so far (holes counted), on the loop's thread
  // The stream's read index less `delivered`, once the library has said: a server may
  // begin a recording's queue past index 0, and the stream's time counts from index 0.
  std::optional<std::int64_t> indexOffset;
  std::function<void()> onEnded;
  std::atomic<bool> ended{false};

  void end() {
    if (ended.exchange(true, std::memory_order_acq_rel)) return;
    if (onEnded) onEnded();
  }

  static void stateChanged(pa_stream* stream, void* userdata) {
    auto* self = static_cast<Callbacks*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->end();
    self->connection->signal();
  }

  // Only for a stream that asked not to be moved: it now records another device.
  static void moved(pa_stream*, void* userdata) { static_cast<Callbacks*>(userdata)->end(); }

  static std::optional<std::chrono::nanoseconds> streamTimeOf(pa_stream* stream) {
    pa_usec_t usec = 0;
    if (pa_stream_get_time(stream, &usec) < 0) return std::nullopt;
    return std::chrono::microseconds(static_cast<std::int64_t>(usec));
  }

  static std::optional<std::chrono::microseconds> latencyOf(pa_stream* stream) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) < 0) return std::nullopt;
    return std::chrono::microseconds(negative ? 0 : static_cast<std::int64_t>(usec));
  }

  static void readable(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<Callbacks*>(userdata);
    while (pa_stream_readable_size(stream) > 0) {
      if (self->ended.load(std::memory_order_relaxed)) return;  // moved: what comes is another device's
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t frames = bytes / self->frameBytes;
      // A hole (data lost by the server) carries no samples, but takes its place in time.
      if (!self->indexOffset) {
        const pa_timing_info* info = pa_stream_get_timing_info(stream);
        if (info && !info->read_index_corrupt && info->read_index >= 0) {
          self->indexOffset = info->read_index / static_cast<std::int64_t>(self->frameBytes) - self->delivered;
        }
      }
      if (data && self->onRead) {
        const ReadTiming timing{.position = self->delivered + self->indexOffset.value_or(0),
                                .now = HostClock::current().now(),
                                .streamTime = self->indexOffset ? streamTimeOf(stream) : std::nullopt};
        if (self->sixteenBit) {
          self->readAsFloats(data, frames, timing);
        } else {
          self->onRead(static_cast<const float*>(data), frames, timing);
        }
      }
      self->delivered += static_cast<std::int64_t>(frames);
      pa_stream_drop(stream);
    }
  }

  void readAsFloats(const void* data, std::size_t frames, ReadTiming timing) {
    const auto* from = static_cast<const std::int16_t*>(data);
    const std::size_t most = converted.size() / channels;
    for (std::size_t done = 0; done < frames;) {
      const std::size_t piece = std::min(most, frames - done);
      // Servers scale floats by 32767 to make 16 bits; this undoes it.
      for (std::size_t i = 0; i < piece * channels; ++i) converted[i] = static_cast<float>(from[i]) / 32767.0f;
      onRead(converted.data(), piece, timing);
      from += piece * channels;
      done += piece;
      timing.position += static_cast<std::int64_t>(piece);
    }
  }

  static void writable(pa_stream* stream, std::size_t requested, void* userdata) {
    auto* self = static_cast<Callbacks*>(userdata);
    if (!self->onWrite) {
      // Written by a thread of the owner's, waiting in waitWritable().
      self->connection->signal();
      return;
    }
    while (requested >= self->frameBytes) {
      void* data = nullptr;
      std::size_t bytes = requested;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data || bytes < self->frameBytes) return;
      std::size_t frames = self->onWrite ? self->onWrite(static_cast<float*>(data), bytes / self->frameBytes) : 0;
      if (frames == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      pa_stream_write(stream, data, frames * self->frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
      requested -= std::min(requested, frames * self->frameBytes);
    }
  }
};

Stream::Stream(Connection& connection, pa_stream* stream, std::unique_ptr<Callbacks> callbacks)
    : connection_(connection), stream_(stream), callbacks_(std::move(callbacks)) {}

std::unique_ptr<Stream> Stream::record(Connection& connection, const Options& options, ReadCallback onRead) {
  return connect(connection, options, true, std::move(onRead), nullptr);
}

std::unique_ptr<Stream> Stream::playback(Connection& connection, const Options& options, WriteCallback onWrite) {
  return connect(connection, options, false, nullptr, std::move(onWrite));
}

// A stream on its way to running: made and connected, not waited for yet. Every step
// runs with the main-loop lock held (the caller's session).
struct Stream::Opening {
  pa_stream* stream = nullptr;
  std::unique_ptr<Callbacks> callbacks;
  int error = PA_OK;  // why it failed; PA_OK while it has not

  Opening() = default;
  Opening(Opening&& other) noexcept
      : stream(std::exchange(other.stream, nullptr)),
        callbacks(std::move(other.callbacks)),
        error(other.error) {}
  Opening& operator=(Opening&&) = delete;
  ~Opening() { release(); }

  // Gives up on it: nothing of it calls back any more. One the server is still making
  // cannot be disconnected yet (the server would make it all the same and keep it as long
  // as the connection lasts: PipeWire makes a monitor of a stream that has never played
  // only once it plays): it is disconnected once made.
  void release() {
    if (!stream) return;
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
      pa_stream_set_state_callback(stream, &disconnectOnceMade, nullptr);
    } else {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    stream = nullptr;
  }

  // The state callback of a stream given up while it was being made; it holds the last
  // reference.
  static void disconnectOnceMade(pa_stream* stream, void*) {
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY:
        pa_stream_disconnect(stream);
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
        break;
      default:
        break;
    }
  }

  void fail(int code) {
    error = code == PA_OK ? PA_ERR_UNKNOWN : code;
    release();
  }

  // Whether the server has made it (or failed it).
  bool settled() const {
    if (!stream) return true;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  }
};

Stream::Opening Stream::begin(Connection::Session& session, const Options& options, bool recording,
                              ReadCallback onRead, WriteCallback onWrite) {
  Opening opening;
  const bool sixteenBit = recording && options.sixteenBit;
  const pa_sample_spec spec{sixteenBit ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE, options.sampleRate, options.channels};
  if (!pa_sample_spec_valid(&spec)) {
    opening.fail(PA_ERR_INVALID);
    return opening;
  }
  auto callbacks = std::make_unique<Callbacks>();
  if (sixteenBit) callbacks->converted.resize(std::size_t{std::max<std::uint32_t>(options.fragmentFrames, 1)} * options.channels);

  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, options.name.c_str());
  for (const auto& [key, value] : options.properties) pa_proplist_sets(properties, key.c_str(), value.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(session.context(), options.name.c_str(), &spec, nullptr, properties);
  pa_proplist_free(properties);
  if (!stream) {
    opening.fail(pa_context_errno(session.context()));
    return opening;
  }

  callbacks->connection = session.connection_;
  callbacks->onRead = std::move(onRead);
  callbacks->onWrite = std::move(onWrite);
  callbacks->frameBytes = pa_frame_size(&spec);
  callbacks->channels = options.channels;
  callbacks->sixteenBit = sixteenBit;
  callbacks->onEnded = options.onEnded;
  opening.stream = stream;
  opening.callbacks = std::move(callbacks);
  pa_stream_set_state_callback(stream, &Callbacks::stateChanged, opening.callbacks.get());
  if (options.dontMove) pa_stream_set_moved_callback(stream, &Callbacks::moved, opening.callbacks.get());
  if (recording) {
    pa_stream_set_read_callback(stream, &Callbacks::readable, opening.callbacks.get());
  } else {
    pa_stream_set_write_callback(stream, &Callbacks::writable, opening.callbacks.get());
  }

  const std::uint32_t fragmentBytes = options.fragmentFrames * static_cast<std::uint32_t>(pa_frame_size(&spec));
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = recording ? static_cast<std::uint32_t>(-1) : fragmentBytes;
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = recording ? fragmentBytes : static_cast<std::uint32_t>(-1);
  // A recording starts corked until the server's first timing has arrived, so that every
  // buffer it delivers can say when it was captured.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                              PA_STREAM_AUTO_TIMING_UPDATE |
                                              (options.startCorked || recording ? PA_STREAM_START_CORKED : 0) |
                                              (options.dontMove ? PA_STREAM_DONT_MOVE : 0) |
                                              (options.noRemix ? PA_STREAM_NO_REMIX_CHANNELS : 0));
  const char* device = options.device ? options.device->c_str() : nullptr;
  int status;
  if (recording) {
    if (options.monitorSinkInput && pa_stream_set_monitor_stream(stream, *options.monitorSinkInput) < 0) {
      opening.fail(pa_context_errno(session.context()));
      return opening;
    }
    status = pa_stream_connect_record(stream, device, &attributes, flags);
  } else {
    status = pa_stream_connect_playback(stream, device, &attributes, flags, nullptr, nullptr);
  }
  if (status < 0) opening.fail(pa_context_errno(session.context()));
  return opening;
}

void Stream::ready(Connection::Session& session, Opening& opening, bool waited) {
  if (!opening.stream) return;
  if (!waited || pa_stream_get_state(opening.stream) != PA_STREAM_READY) {
    opening.fail(waited ? pa_context_errno(session.context()) : PA_ERR_TIMEOUT);
  }
}

void Stream::started(Connection::Session& session, Opening& opening, bool answered) {
  if (!opening.stream || answered) return;
  // The connection lost, the stream ended by the server at once (what it monitored ended),
  // or no answer in time.
  int error = PA_ERR_TIMEOUT;
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(session.context()))) {
    error = pa_context_errno(session.context());
  } else if (!PA_STREAM_IS_GOOD(pa_stream_get_state(opening.stream))) {
    error = PA_ERR_NOENTITY;
  }
  opening.fail(error);
}

std::unique_ptr<Stream> Stream::made(Connection& connection, Opening& opening) {
  auto made = std::unique_ptr<Stream>(new Stream(connection, opening.stream, std::move(opening.callbacks)));
  opening.stream = nullptr;
  return made;
}

std::unique_ptr<Stream> Stream::connect(Connection& connection, const Options& options, bool recording,
                                        ReadCallback onRead, WriteCallback onWrite) {
  Connection::Session session = connection.lock();
  if (!session.context()) throw PulseError("cannot reach the sound server", connection.lastError_);
  Opening opening = begin(session, options, recording, std::move(onRead), std::move(onWrite));
  if (opening.error != PA_OK) throw PulseError("cannot open an audio stream", opening.error);
  ready(session, opening, session.waitFor([&] { return opening.settled(); }));
  if (opening.error != PA_OK) throw PulseError("cannot open an audio stream", opening.error);
  if (recording) {
    session.await(pa_stream_update_timing_info(opening.stream, nullptr, nullptr));
    // A recording is open once the server has uncorked it: until then it delivers
    // nothing, and a server that stopped reading requests after making it may never do
    // so, while whoever waits for its audio would wait in vain.
    if (!options.startCorked) started(session, opening, session.await(pa_stream_cork(opening.stream, 0, nullptr, nullptr)));
    if (opening.error != PA_OK) throw PulseError("cannot start an audio stream", opening.error);
  }
  return made(connection, opening);
}

std::vector<std::unique_ptr<Stream>> Stream::recordAll(Connection& connection, const std::vector<Options>& options,
                                                       std::vector<ReadCallback> onReads, std::vector<int>* errors,
                                                       Watch* watch) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::unique_ptr<Stream>> streams(options.size());
  if (errors) errors->assign(options.size(), PA_OK);
  Connection::Session session = connection.lock();
  if (!session.context()) throw PulseError("cannot reach the sound server", connection.lastError_);
  std::vector<Opening> openings;
  openings.reserve(options.size());
  for (std::size_t i = 0; i < options.size(); ++i) {
    openings.push_back(begin(session, options[i], true, std::move(onReads[i]), nullptr));
  }
  const bool waited = session.waitFor([&] { return std::all_of(openings.begin(), openings.end(), [](const Opening& o) { return o.settled(); }); });
  for (Opening& opening : openings) ready(session, opening, waited || opening.settled());
  if (watch && watch->ready) watch->ready();
  // Every answer from here on is awaited until one deadline, as long as a lone recording
  // may wait for its two (its first timing, its start): what the server has answered by
  // then counts, and past it nothing is waited for. So the streams together wait no longer
  // than one does, however many there are.
  const Clock::time_point answeredBy = Clock::now() + 2 * kAnswerTimeout;
  int ranOut = 0;
  const auto answered = [&](pa_operation* operation) {
    const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(answeredBy - Clock::now()),
                               std::chrono::milliseconds(0));
    const bool done = session.await(operation, left);
    if (operation && !done && left.count() > 0 && Clock::now() >= answeredBy) ++ranOut;
    return done;
  };
  // Each step asked of all of them before any answer is awaited: the answers come together.
  std::vector<pa_operation*> operations;
  for (Opening& opening : openings) operations.push_back(opening.stream ? pa_stream_update_timing_info(opening.stream, nullptr, nullptr) : nullptr);
  for (pa_operation* operation : operations) answered(operation);
  operations.clear();
  for (std::size_t i = 0; i < openings.size(); ++i) {
    operations.push_back(openings[i].stream && !options[i].startCorked ? pa_stream_cork(openings[i].stream, 0, nullptr, nullptr) : nullptr);
  }
  for (std::size_t i = 0; i < openings.size(); ++i) {
    if (operations[i]) started(session, openings[i], answered(operations[i]));
    if (openings[i].error != PA_OK) {
      if (errors) (*errors)[i] = openings[i].error;
    } else {
      streams[i] = made(connection, openings[i]);
    }
  }
  if (watch) watch->waitsRanOut = ranOut;
  return streams;
}

Stream::~Stream() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  pa_threaded_mainloop_unlock(connection_.mainloop_);
}

std::uint32_t Stream::index() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  std::uint32_t index = pa_stream_get_index(stream_);
  pa_threaded_mainloop_unlock(connection_.mainloop_);
  return index;
}

bool Stream::hasFailed() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  bool failed = !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  pa_threaded_mainloop_unlock(connection_.mainloop_);
  return failed;
}

bool Stream::cork(bool corked) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  bool done = false;
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    done = session.await(pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr));
  }
  return done;
}

bool Stream::hasEnded() const { return callbacks_->ended.load(std::memory_order_acquire); }

std::string Stream::deviceName() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  const char* name = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ? pa_stream_get_device_name(stream_) : nullptr;
  std::string result = name ? name : "";
  pa_threaded_mainloop_unlock(connection_.mainloop_);
  return result;
}

std::optional<std::chrono::microseconds> Stream::latency() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  auto value = Callbacks::latencyOf(stream_);
  pa_threaded_mainloop_unlock(connection_.mainloop_);
  return value;
}

std::size_t Stream::waitWritable(std::chrono::milliseconds timeout) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  auto writable = [&]() -> std::size_t {
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    const std::size_t bytes = pa_stream_writable_size(stream_);
    return bytes == static_cast<std::size_t>(-1) ? 0 : bytes / callbacks_->frameBytes;
  };
  if (writable() == 0 && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    session.waitFor([&] { return writable() > 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, timeout);
  }
  return writable();
}

void Stream::write(const float* samples, std::size_t frames) {
  if (frames == 0) return;
  pa_threaded_mainloop_lock(connection_.mainloop_);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
    pa_stream_write(stream_, samples, frames * callbacks_->frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
  }
  pa_threaded_mainloop_unlock(connection_.mainloop_);
}

bool Stream::flush() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  // Until fresh timing arrives the library's idea of what is queued is stale, and so is
  // every latency read from it.
  return session.await(pa_stream_flush(stream_, nullptr, nullptr)) &&
         session.await(pa_stream_update_timing_info(stream_, nullptr, nullptr));
}

bool Stream::trigger() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  return session.await(pa_stream_trigger(stream_, nullptr, nullptr));
}

bool Stream::drain(std::chrono::milliseconds timeout) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  return session.await(pa_stream_drain(stream_, nullptr, nullptr), timeout);
}

bool Stream::setVolume(double linear) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  pa_cvolume volume;
  pa_cvolume_set(&volume, spec->channels, pa_sw_volume_from_linear(std::clamp(linear, 0.0, 1.0)));
  return session.await(
      pa_context_set_sink_input_volume(session.context(), pa_stream_get_index(stream_), &volume, nullptr, nullptr));
}

}  // namespace vorn::pulse
