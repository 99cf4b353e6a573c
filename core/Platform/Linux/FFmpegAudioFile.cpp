// The audio-file reader over FFmpeg: libavformat finds the first audio stream, libavcodec
// decodes it to count its frames. Counting decoded frames rather than trusting the header
// is what makes a segment cut short by a crash readable: its CAF data chunk says "to the
// end of the file" and no length is written anywhere.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "Platform/AudioFile.hpp"
#include "Platform/Linux/FFmpegHandles.hpp"

namespace vorn {

namespace {


// Counts the frames the decoder gives back until it has none left; false on a decoding
// error other than "needs more input".
bool drain(AVCodecContext* codec, AVFrame* frame, std::int64_t& frames) {
  for (;;) {
    int status = avcodec_receive_frame(codec, frame);
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return false;
    frames += frame->nb_samples;
    av_frame_unref(frame);
  }
}

class FFmpegAudioFile final : public AudioFile {
 public:
  std::optional<AudioFileInfo> info(const std::filesystem::path& file) const override {
    ffmpeg::setUp();

    ffmpeg::Input format = ffmpeg::openInput(file);
    if (!format) return std::nullopt;
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;

    const AVCodec* decoder = nullptr;
    int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index < 0 || !decoder) return std::nullopt;
    const AVCodecParameters* parameters = format->streams[index]->codecpar;

    ffmpeg::Codec codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), parameters) < 0) return std::nullopt;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return std::nullopt;

    ffmpeg::Packet packet(av_packet_alloc());
    ffmpeg::Frame frame(av_frame_alloc());
    if (!packet || !frame) return std::nullopt;

    std::int64_t frames = 0;
    while (av_read_frame(format.get(), packet.get()) >= 0) {
      if (packet->stream_index == index) {
        // A damaged packet at the torn end of a crashed recording costs only itself.
        if (avcodec_send_packet(codec.get(), packet.get()) >= 0) drain(codec.get(), frame.get(), frames);
      }
      av_packet_unref(packet.get());
    }
    avcodec_send_packet(codec.get(), nullptr);
    drain(codec.get(), frame.get(), frames);

    return AudioFileInfo{.frameCount = frames,
                         .sampleRate = static_cast<double>(parameters->sample_rate),
                         .channelCount = parameters->ch_layout.nb_channels};
  }
};

std::atomic<const AudioFile*> currentReader{nullptr};

}  // namespace

std::optional<double> AudioFileInfo::seconds() const {
  if (sampleRate <= 0) return std::nullopt;
  double value = static_cast<double>(frameCount) / sampleRate;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

const AudioFile& AudioFile::system() {
  static const FFmpegAudioFile instance;
  return instance;
}

const AudioFile& AudioFile::current() {
  const AudioFile* reader = currentReader.load(std::memory_order_acquire);
  return reader ? *reader : system();
}

void AudioFile::setCurrent(const AudioFile* reader) { currentReader.store(reader, std::memory_order_release); }

ScopedAudioFile::ScopedAudioFile(const AudioFile& reader) : previous_(&AudioFile::current()) {
  AudioFile::setCurrent(&reader);
}

ScopedAudioFile::~ScopedAudioFile() { AudioFile::setCurrent(previous_ == &AudioFile::system() ? nullptr : previous_); }

}  // namespace vorn
