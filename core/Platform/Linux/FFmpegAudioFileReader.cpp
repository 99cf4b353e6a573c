// The audio-file reader over FFmpeg: libavformat demuxes the first audio stream, libavcodec
// decodes it, and the decoded samples are turned into interleaved floats here.
//
// The length is known on opening and is exactly what reading returns:
//   - linear PCM: the bytes of sample data present in the file, divided by the frame size
//     (no decoding; a segment cut short by a crash has no size in its header, and a torn
//     last frame is dropped), bounded by the header's length where it gives one;
//   - MP4/M4A: the container's duration, which leaves out the encoder's priming and
//     padding; reads stop there;
//   - anything else (FLAC in CAF among them): the frames a full decoding pass yields.
// Positioning seeks to a little before the target (decoders such as AAC need the frame
// before to rebuild a frame) and then drops decoded samples by their timestamps, so a
// read after setFramePosition(n) returns what a read from the start returns from frame n.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/AudioFileReader.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/Linux/FFmpegHandles.hpp"

namespace vorn {

namespace {


// Seeking lands this many frames before the target; decoders that rebuild a frame from
// the one before it (AAC's overlapping transform, MP3's bit reservoir) need them.
constexpr std::int64_t kSeekPreroll = 8192;
// A forward move shorter than this decodes and drops rather than seeking.
constexpr std::int64_t kForwardDecodeLimit = 65536;

bool isLinearPCM(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

bool isMP4Family(const AVFormatContext* format) {
  const char* name = format->iformat ? format->iformat->name : nullptr;
  return name && std::strstr(name, "mp4") != nullptr;
}

// Appends `count` frames starting at frame `first` of `frame` to `out`, interleaved.
void convertFrames(const AVFrame* frame, int channels, int first, int count, float* out) {
  const auto format = static_cast<AVSampleFormat>(frame->format);
  const bool planar = av_sample_fmt_is_planar(format);
  const AVSampleFormat packed = av_get_packed_sample_fmt(format);
  // Float, what the compressed codecs decode to, is copied without a per-sample dispatch:
  // this loop runs for every sample of every file read.
  if (packed == AV_SAMPLE_FMT_FLT) {
    if (!planar) {
      std::memcpy(out, reinterpret_cast<const float*>(frame->extended_data[0]) + static_cast<std::ptrdiff_t>(first) * channels,
                  static_cast<std::size_t>(count) * static_cast<std::size_t>(channels) * sizeof(float));
      return;
    }
    for (int c = 0; c < channels; ++c) {
      const float* plane = reinterpret_cast<const float*>(frame->extended_data[c]) + first;
      for (int i = 0; i < count; ++i) out[static_cast<std::ptrdiff_t>(i) * channels + c] = plane[i];
    }
    return;
  }
  auto sampleAt = [&](int index, int channel) -> float {
    const std::uint8_t* base = planar ? frame->extended_data[channel] : frame->extended_data[0];
    const int position = planar ? index : index * channels + channel;
    switch (packed) {
      case AV_SAMPLE_FMT_U8:
        return (static_cast<float>(base[position]) - 128.0f) / 128.0f;
      case AV_SAMPLE_FMT_S16:
        return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[position]) / 32768.0f;
      case AV_SAMPLE_FMT_S32:
        return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int32_t*>(base)[position]) /
                                  2147483648.0);
      case AV_SAMPLE_FMT_S64:
        return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[position]) /
                                  9223372036854775808.0);
      case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(base)[position];
      case AV_SAMPLE_FMT_DBL:
        return static_cast<float>(reinterpret_cast<const double*>(base)[position]);
      default:
        return 0.0f;
    }
  };
  for (int i = 0; i < count; ++i) {
    for (int c = 0; c < channels; ++c) *out++ = sampleAt(first + i, c);
  }
}

class FFmpegReadableFile final : public ReadableAudioFile {
 public:
  explicit FFmpegReadableFile(std::filesystem::path file) : path_(std::move(file)) {
    openDecoder();
    length_ = measureLength();
  }

  AudioProcessingFormat processingFormat() const override { return {statedRate_, channels_}; }
  std::int64_t length() const override { return length_; }
  std::int64_t framePosition() const override { return position_; }

  void setFramePosition(std::int64_t frame) override {
    frame = std::clamp<std::int64_t>(frame, 0, length_);
    if (frame == position_) return;
    if (frame > position_ && frame - position_ <= kForwardDecodeLimit) {
      skip(frame - position_);
      return;
    }
    if (!seekTo(frame)) {
      restart();
      skip(frame);
    }
  }

  std::int64_t read(float* interleaved, std::int64_t maxFrames) override {
    std::int64_t wanted = std::min(maxFrames, length_ - position_);
    std::int64_t done = 0;
    while (done < wanted) {
      if (pendingLeft() == 0 && !decodeNext()) break;
      const int count = static_cast<int>(std::min<std::int64_t>(pendingLeft(), wanted - done));
      convertFrames(frame_.get(), channels_, pendingOffset_, count, interleaved + done * channels_);
      pendingOffset_ += count;
      position_ += count;
      done += count;
    }
    return done;
  }

 private:
  [[noreturn]] void fail(const char* step) const { throw AudioFileError(step, path_); }

  void openDecoder() {
    ffmpeg::setUp();

    format_.reset();
    codec_.reset();
    format_ = ffmpeg::openInput(path_);
    if (!format_) fail("cannot open audio file");
    if (avformat_find_stream_info(format_.get(), nullptr) < 0) fail("cannot read audio file");
    const AVCodec* decoder = nullptr;
    index_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index_ < 0 || !decoder) fail("no audio in file");
    stream_ = format_->streams[index_];
    codec_.reset(avcodec_alloc_context3(decoder));
    if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream_->codecpar) < 0) fail("cannot decode audio file");
    // With the packets' time base the decoder keeps timestamps right across the samples it
    // drops itself (an encoder's priming).
    codec_->pkt_timebase = stream_->time_base;
    if (avcodec_open2(codec_.get(), decoder, nullptr) < 0) fail("cannot decode audio file");
    rate_ = stream_->codecpar->sample_rate;
    channels_ = stream_->codecpar->ch_layout.nb_channels;
    if (rate_ <= 0 || channels_ <= 0) fail("no audio in file");
    statedRate_ = cafSampleRate().value_or(static_cast<double>(rate_));
    if (!packet_) packet_.reset(av_packet_alloc());
    if (!frame_) frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) fail("cannot decode audio file");
    resetDecoding();
  }

  // CAF states its rate as a double, which FFmpeg rounds to whole hertz: the file's own
  // value, from the 'desc' chunk that always comes first.
  std::optional<double> cafSampleRate() const {
    const char* name = format_->iformat ? format_->iformat->name : nullptr;
    if (!name || std::strcmp(name, "caf") != 0) return std::nullopt;
    unsigned char header[28];
    try {
      ReadableFile in(path_);
      if (in.readFully(reinterpret_cast<char*>(header), sizeof header) != sizeof header) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (std::memcmp(header, "caff", 4) != 0 || std::memcmp(header + 8, "desc", 4) != 0) return std::nullopt;
    std::uint64_t bits = 0;
    for (int i = 20; i < 28; ++i) bits = bits << 8 | header[i];
    const double rate = std::bit_cast<double>(bits);
    if (!std::isfinite(rate) || rate <= 0) return std::nullopt;
    return rate;
  }

  void resetDecoding() {
    av_frame_unref(frame_.get());
    pendingOffset_ = 0;
    demuxEnded_ = false;
    decoderEnded_ = false;
    position_ = 0;
  }

  void restart() { openDecoder(); }

  std::int64_t measureLength() {
    firstTimestamp_ = AV_NOPTS_VALUE;
    const AVCodecParameters* parameters = stream_->codecpar;
    const bool durationKnown = stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0;
    const std::int64_t stated =
        durationKnown ? av_rescale_q(stream_->duration, stream_->time_base, AVRational{1, rate_}) : -1;

    if (isLinearPCM(parameters->codec_id) && parameters->block_align > 0) {
      std::int64_t frames =
          stated >= 0 ? presentPCMFrames(parameters->block_align) : countPCMFrames(parameters->block_align);
      restart();
      measureFirstTimestamp();
      return stated >= 0 ? std::min(stated, frames) : frames;
    }
    if (isMP4Family(format_.get()) && stated >= 0) {
      measureFirstTimestamp();
      return stated;
    }
    std::int64_t frames = 0;
    while (decodeNext()) {
      if (firstTimestamp_ == AV_NOPTS_VALUE) firstTimestamp_ = frame_->best_effort_timestamp;
      frames += frame_->nb_samples;
      av_frame_unref(frame_.get());
    }
    restart();
    return frames;
  }

  // Sums the sample bytes of every packet without decoding: I/O only.
  std::int64_t countPCMFrames(int blockAlign) {
    std::int64_t bytes = 0;
    while (av_read_frame(format_.get(), packet_.get()) >= 0) {
      if (packet_->stream_index == index_) bytes += packet_->size;
      av_packet_unref(packet_.get());
    }
    return bytes / blockAlign;
  }

  // With a header that states the length, the frames between the first sample and the end
  // of the file bound it (a file cut short holds fewer): the size of the file says so
  // without reading hours of samples. Counts packets when the file's size is unknown.
  std::int64_t presentPCMFrames(int blockAlign) {
    std::int64_t first = -1;
    for (bool found = false; !found && av_read_frame(format_.get(), packet_.get()) >= 0;) {
      if (packet_->stream_index == index_) {
        found = true;
        first = packet_->pos;
      }
      av_packet_unref(packet_.get());
    }
    const std::int64_t size = avio_size(format_->pb);
    if (first < 0 || size < first) {
      restart();
      return countPCMFrames(blockAlign);
    }
    return (size - first) / blockAlign;
  }

  void measureFirstTimestamp() {
    if (decodeNext()) firstTimestamp_ = frame_->best_effort_timestamp;
    restart();
  }

  // Decodes the next frame into frame_; false at the end. A packet the decoder refuses (the
  // torn end of a crashed recording) costs only itself; a read error ends the stream.
  bool decodeNext() {
    av_frame_unref(frame_.get());
    pendingOffset_ = 0;
    for (;;) {
      if (decoderEnded_) return false;
      int status = avcodec_receive_frame(codec_.get(), frame_.get());
      if (status == 0) {
        if (frame_->nb_samples > 0) return true;
        av_frame_unref(frame_.get());
        continue;
      }
      if (status == AVERROR_EOF) {
        decoderEnded_ = true;
        return false;
      }
      // EAGAIN, or a frame that cannot be decoded (skipped like a refused packet): more input.
      if (demuxEnded_) {
        decoderEnded_ = true;
        return false;
      }
      if (av_read_frame(format_.get(), packet_.get()) < 0) {
        demuxEnded_ = true;
        avcodec_send_packet(codec_.get(), nullptr);
        continue;
      }
      if (packet_->stream_index == index_) avcodec_send_packet(codec_.get(), packet_.get());
      av_packet_unref(packet_.get());
    }
  }

  int pendingLeft() const { return frame_->nb_samples > 0 ? frame_->nb_samples - pendingOffset_ : 0; }

  // Drops `frames` frames by decoding.
  void skip(std::int64_t frames) {
    while (frames > 0) {
      if (pendingLeft() == 0 && !decodeNext()) return;
      const int count = static_cast<int>(std::min<std::int64_t>(pendingLeft(), frames));
      pendingOffset_ += count;
      position_ += count;
      frames -= count;
    }
  }

  // The frame index of the decoded frame's first sample, by its timestamp; -1 when unknown.
  std::int64_t frameIndexOfDecoded() const {
    const std::int64_t ts = frame_->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE || firstTimestamp_ == AV_NOPTS_VALUE) return -1;
    return av_rescale_q(ts - firstTimestamp_, stream_->time_base, AVRational{1, rate_});
  }

  // Seeks to before `target` and drops decoded samples up to it; false when the format
  // cannot seek or its timestamps do not place the samples (the caller then decodes from
  // the start).
  bool seekTo(std::int64_t target) {
    // Near the start, decoding from the start is cheap and also covers what comes before
    // the first sample (an encoder's priming, which the decoder needs and then drops).
    if (firstTimestamp_ == AV_NOPTS_VALUE || target < kSeekPreroll) return false;
    const std::int64_t landing = target - kSeekPreroll;
    const std::int64_t ts = firstTimestamp_ + av_rescale_q(landing, AVRational{1, rate_}, stream_->time_base);
    if (av_seek_frame(format_.get(), index_, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(codec_.get());
    resetDecoding();
    for (;;) {
      if (!decodeNext()) return false;
      const std::int64_t start = frameIndexOfDecoded();
      if (start < 0 || start > target) return false;
      if (start + frame_->nb_samples > target) {
        pendingOffset_ = static_cast<int>(target - start);
        position_ = target;
        return true;
      }
    }
  }

  std::filesystem::path path_;
  ffmpeg::Input format_;
  ffmpeg::Codec codec_;
  ffmpeg::Packet packet_;
  ffmpeg::Frame frame_;
  AVStream* stream_ = nullptr;
  int index_ = -1;
  int rate_ = 0;
  double statedRate_ = 0;
  int channels_ = 0;
  std::int64_t length_ = 0;
  std::int64_t position_ = 0;
  std::int64_t firstTimestamp_ = AV_NOPTS_VALUE;
  int pendingOffset_ = 0;
  bool demuxEnded_ = false;
  bool decoderEnded_ = false;
};

class FFmpegAudioFileReader final : public AudioFileReader {
 public:
  std::unique_ptr<ReadableAudioFile> open(const std::filesystem::path& file) const override {
    return std::make_unique<FFmpegReadableFile>(file);
  }
};

std::atomic<const AudioFileReader*> currentReader{nullptr};

}  // namespace

AudioFileError::AudioFileError(const std::string& step, const std::filesystem::path& file)
    : std::runtime_error(step + ": " + file.string()), path_(file) {}

const AudioFileReader& AudioFileReader::system() {
  static const FFmpegAudioFileReader instance;
  return instance;
}

const AudioFileReader& AudioFileReader::current() {
  const AudioFileReader* reader = currentReader.load(std::memory_order_acquire);
  return reader ? *reader : system();
}

void AudioFileReader::setCurrent(const AudioFileReader* reader) {
  currentReader.store(reader, std::memory_order_release);
}

ScopedAudioFileReader::ScopedAudioFileReader(const AudioFileReader& reader)
    : previous_(&AudioFileReader::current()) {
  AudioFileReader::setCurrent(&reader);
}

ScopedAudioFileReader::~ScopedAudioFileReader() {
  AudioFileReader::setCurrent(previous_ == &AudioFileReader::system() ? nullptr : previous_);
}

}  // namespace vorn
