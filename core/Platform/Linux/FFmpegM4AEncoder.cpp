/*
 * Turns planar float samples into an AAC stream inside an M4A file. The constructor prepares the
 * muxer, codec, output file and header, in that order. write() queues samples in a FIFO and
 * encodes each full frame as soon as it is there; finish() encodes the shorter rest, flushes the
 * codec and writes the trailer. Packets reach the muxer through State::drain(), with timestamps
 * counted in samples. An encoder destroyed without finish() closes its file without a trailer.
 */
#include "Platform/Linux/FFmpegM4AEncoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <mutex>

#include "Platform/AACFileWriter.hpp"
#include "Platform/Linux/FFmpegHandles.hpp"

namespace vorn::ffmpeg {

namespace {

struct FifoFreer {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// Bounds the array of plane pointers in write(); the constructor refuses more channels.
constexpr int kMaxChannels = 8;
// Samples are handed to the FIFO in slices, so it never holds more than a slice and a frame.
constexpr std::int64_t kSlice = 65536;

}  // namespace

struct M4AEncoder::State {
  std::filesystem::path path;
  Output output;
  Codec codec;
  std::unique_ptr<AVAudioFifo, FifoFreer> fifo;
  Packet packet;
  Frame frame;
  // Owned by `output` and freed with it.
  AVStream* stream = nullptr;
  int channels = 0;
  int frameSize = 1024;
  // The position of the next frame in samples, which is also the codec's time base of
  // 1/sampleRate.
  std::int64_t nextPts = 0;
  bool finished = false;

  [[noreturn]] void fail(const char* step) const { throw AudioWriteError(step, path); }
  // EncoderSetupError derives from AudioWriteError, so a caller that tells them apart must catch
  // it first.
  [[noreturn]] void refuse(const char* step) const { throw EncoderSetupError(step, path); }

  void encodeFromFifo(int count) {
    // The codec may still hold a reference to the last frame's samples, so each round gets a fresh
    // buffer instead of overwriting the old one.
    av_frame_unref(frame.get());
    frame->nb_samples = count;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = codec->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout) < 0 || av_frame_get_buffer(frame.get(), 0) < 0) {
      fail("cannot encode audio");
    }
    if (av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), count) < count) {
      fail("cannot encode audio");
    }
    // With frames of 1024 samples the timestamps run 0, 1024, 2048.
    frame->pts = nextPts;
    nextPts += count;
    if (avcodec_send_frame(codec.get(), frame.get()) < 0) fail("cannot encode audio");
    drain();
  }

  void drain() {
    for (;;) {
      const int status = avcodec_receive_packet(codec.get(), packet.get());
      // EAGAIN means the codec wants more input, EOF that it is flushed; both end the loop
      // normally.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) fail("cannot encode audio");
      // The muxer may have picked another time base for the stream when the header was written.
      av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      if (av_interleaved_write_frame(output.get(), packet.get()) < 0) fail("cannot write audio file");
    }
  }
};

M4AEncoder::M4AEncoder(const std::filesystem::path& file, int sampleRate, int channels, std::int64_t bitRate,
                       const AVIOInterruptCB* interrupt)
    : state_(std::make_unique<State>()) {
  ffmpeg::setUp();

  State& s = *state_;
  s.path = file;
  if (sampleRate < 1 || channels < 1 || channels > kMaxChannels || bitRate <= 0) s.refuse("unusable AAC settings");
  const AVCodec* encoder = avcodec_find_encoder_by_name("aac");
  if (!encoder) s.refuse("no AAC encoder");
  AVFormatContext* raw = nullptr;
  if (avformat_alloc_output_context2(&raw, nullptr, "ipod", file.c_str()) < 0 || !raw) s.refuse("no M4A muxer");
  s.output.reset(raw);
  if (interrupt) s.output->interrupt_callback = *interrupt;
  s.stream = avformat_new_stream(s.output.get(), nullptr);
  s.codec.reset(avcodec_alloc_context3(encoder));
  if (!s.stream || !s.codec) s.refuse("cannot set up the AAC encoder");
  s.channels = channels;
  s.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
  s.codec->sample_rate = sampleRate;
  av_channel_layout_default(&s.codec->ch_layout, channels);
  s.codec->bit_rate = bitRate;
  s.codec->time_base = AVRational{1, sampleRate};
  // Must be set before avcodec_open2, which then puts the codec's configuration in its extradata
  // for the header instead of in the stream.
  if (s.output->oformat->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(s.codec.get(), encoder, nullptr) < 0) s.refuse("cannot set up the AAC encoder");
  if (avcodec_parameters_from_context(s.stream->codecpar, s.codec.get()) < 0) s.refuse("cannot set up the AAC encoder");
  s.stream->time_base = s.codec->time_base;
  if (openOutput(s.output.get(), file, interrupt) < 0) {
    s.fail("cannot create audio file");
  }
  // The edit list that trims the encoder's priming and padding is timed in the movie's
  // time scale (milliseconds by default): in samples, it cuts exactly.
  AVDictionary* options = nullptr;
  av_dict_set_int(&options, "movie_timescale", sampleRate, 0);
  const int header = avformat_write_header(s.output.get(), &options);
  av_dict_free(&options);
  if (header < 0) s.refuse("cannot set up the M4A container");
  s.frameSize = s.codec->frame_size > 0 ? s.codec->frame_size : 1024;
  // Less than a frame is left over when a slice arrives: at most 1023 + 65536 samples with frames
  // of 1024, which fits in 66560.
  s.fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, static_cast<int>(kSlice) + s.frameSize));
  s.packet.reset(av_packet_alloc());
  s.frame.reset(av_frame_alloc());
  if (!s.fifo || !s.packet || !s.frame) s.refuse("cannot set up the AAC encoder");
}

M4AEncoder::~M4AEncoder() = default;

int M4AEncoder::channels() const { return state_->channels; }

void M4AEncoder::write(const float* const* planes, std::int64_t frames) {
  State& s = *state_;
  if (s.finished) s.fail("audio file already finished");
  for (std::int64_t done = 0; done < frames;) {
    const int count = static_cast<int>(std::min(frames - done, kSlice));
    void* data[kMaxChannels];
    // The FIFO takes non-const pointers but only reads from them.
    for (int c = 0; c < s.channels; ++c) data[c] = const_cast<float*>(planes[c] + done);
    if (av_audio_fifo_write(s.fifo.get(), data, count) < count) s.fail("cannot encode audio");
    done += count;
    while (av_audio_fifo_size(s.fifo.get()) >= s.frameSize) s.encodeFromFifo(s.frameSize);
  }
}

void M4AEncoder::finish() {
  State& s = *state_;
  if (s.finished) return;
  // Set before the work, so a finish() that throws is not repeated: a second call returns at once,
  // and write() refuses.
  s.finished = true;
  const int rest = av_audio_fifo_size(s.fifo.get());
  if (rest > 0) s.encodeFromFifo(rest);
  // A null frame tells the codec that no more input comes; drain() then collects what it held back
  // until EOF.
  if (avcodec_send_frame(s.codec.get(), nullptr) < 0) s.fail("cannot encode audio");
  s.drain();
  if (av_write_trailer(s.output.get()) < 0) s.fail("cannot write audio file");
  // Closing flushes the last buffered bytes, so a write error can still appear here. It also nulls
  // `pb`, which keeps OutputFreer from closing it again.
  if (avio_closep(&s.output->pb) < 0) s.fail("cannot write audio file");
}

}  // namespace vorn::ffmpeg
