// Media assets over FFmpeg. The export takes the first audio stream of the source: AAC
// is copied packet for packet into the M4A container (no generation loss, no decoding),
// anything else is decoded, converted by libswresample to planar float (mono stays mono,
// more channels become stereo) and encoded by the native AAC encoder. Cancellation reaches
// FFmpeg through the interrupt callback of both files, so a blocked read or write returns
// at once, and is looked at between packets.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Linux/FFmpegHandles.hpp"
#include "Platform/Linux/FFmpegM4AEncoder.hpp"
#include "Platform/MediaAssets.hpp"

namespace vorn {

namespace {

struct SwrFreer {
  void operator()(SwrContext* c) const { swr_free(&c); }
};

using ffmpeg::Input;
using Kind = MediaExportError::Kind;

constexpr std::int64_t kBitRate = 128000;

// The interrupt callback's view of the caller's cancellation.
struct Interrupt {
  std::stop_token token;
  // The callback carries `this`, so the Interrupt must stay at its address for as long as any
  // context uses it.
  AVIOInterruptCB callback() { return AVIOInterruptCB{&Interrupt::check, this}; }
  bool requested() const { return token.stop_requested(); }
  static int check(void* opaque) { return static_cast<Interrupt*>(opaque)->requested() ? 1 : 0; }
};

// Opens `file` and finds its first audio stream; none when either fails.
Input openInput(const std::filesystem::path& file, AVStream*& audio, Interrupt* interrupt) {
  ffmpeg::setUp();
  // Allocated here so that the interrupt callback is in place before the first read.
  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return nullptr;
  if (interrupt) raw->interrupt_callback = interrupt->callback();
  Input input = ffmpeg::openInput(file, raw);
  if (!input) return nullptr;
  // Reads some packets ahead, because some formats do not describe their streams fully in a
  // header.
  if (avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      // The stream belongs to the input context, so `audio` is valid only while the returned Input
      // lives. When no audio is found it keeps the caller's value.
      audio = input->streams[i];
      return input;
    }
  }
  return nullptr;
}

[[noreturn]] void cancelled() { throw MediaExportError(Kind::failed, "The export was cancelled"); }

// Reads the next packet of any stream into `packet`; false at the end of the file.
bool readPacket(AVFormatContext* input, AVPacket* packet, const Interrupt& interrupt) {
  if (interrupt.requested()) cancelled();
  const int status = av_read_frame(input, packet);
  if (status == AVERROR_EOF) return false;
  if (status < 0) {
    // An interrupted read comes back as an ordinary error, so the token decides whether this was a
    // cancellation or a real failure. The same check precedes the other errors that an aborted
    // read or write can cause.
    if (interrupt.requested()) cancelled();
    throw MediaExportError(Kind::failed, "cannot read the media file");
  }
  return true;
}

// Copies the AAC packets of `audio` into a new M4A file.
void remux(AVFormatContext* input, AVStream* audio, const std::filesystem::path& destination, Interrupt& interrupt) {
  AVFormatContext* raw = nullptr;
  // The container is named outright, so the destination's extension does not choose it.
  if (avformat_alloc_output_context2(&raw, nullptr, "ipod", destination.c_str()) < 0 || !raw) {
    throw MediaExportError(Kind::cannotCreateSession, "cannot create export session");
  }
  ffmpeg::Output output(raw);
  output->interrupt_callback = interrupt.callback();
  AVStream* stream = avformat_new_stream(output.get(), nullptr);
  if (!stream || avcodec_parameters_copy(stream->codecpar, audio->codecpar) < 0) {
    throw MediaExportError(Kind::cannotCreateSession, "cannot create export session");
  }
  // The tag comes from the source's container and may not be valid in M4A; 0 lets the muxer choose
  // its own.
  stream->codecpar->codec_tag = 0;
  // Only a request: avformat_write_header may set another time base, which is why packets are
  // rescaled to the stream's value afterwards.
  stream->time_base = audio->time_base;
  const AVIOInterruptCB callback = interrupt.callback();
  if (ffmpeg::openOutput(output.get(), destination, &callback) < 0) {
    if (interrupt.requested()) cancelled();
    throw MediaExportError(Kind::failed, "cannot create the audio file");
  }
  if (avformat_write_header(output.get(), nullptr) < 0) {
    if (interrupt.requested()) cancelled();
    throw MediaExportError(Kind::cannotCreateSession, "cannot create export session");
  }
  ffmpeg::Packet packet(av_packet_alloc());
  if (!packet) throw MediaExportError(Kind::failed, "out of memory");
  while (readPacket(input, packet.get(), interrupt)) {
    // Packets of video or other audio streams are dropped; unref frees their data before the
    // packet is reused.
    if (packet->stream_index != audio->index) {
      av_packet_unref(packet.get());
      continue;
    }
    // For example, a timestamp of 500 in units of 1/1000 becomes 24000 in units of 1/48000.
    av_packet_rescale_ts(packet.get(), audio->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // The byte position referred to the source file; -1 marks it as unknown.
    packet->pos = -1;
    // Takes over the packet's data and leaves the packet blank, so this path needs no unref.
    if (av_interleaved_write_frame(output.get(), packet.get()) < 0) {
      if (interrupt.requested()) cancelled();
      throw MediaExportError(Kind::failed, "cannot write the audio file");
    }
  }
  // The trailer has to be written while the file is open. Closing flushes the remaining bytes, so
  // its result counts as well.
  if (av_write_trailer(output.get()) < 0 || avio_closep(&output->pb) < 0) {
    if (interrupt.requested()) cancelled();
    throw MediaExportError(Kind::failed, "cannot write the audio file");
  }
}

// A rate the AAC encoder takes as it is; others are resampled to 48 kHz.
int aacRate(int rate) {
  static constexpr std::array<int, 12> rates = {96000, 88200, 64000, 48000, 44100, 32000,
                                                24000, 22050, 16000, 12000, 11025, 8000};
  // 44100 stays 44100, while 192000 or 7350 becomes 48000.
  return std::find(rates.begin(), rates.end(), rate) != rates.end() ? rate : 48000;
}

// Decodes `audio` and encodes it as AAC into a new M4A file.
void transcode(AVFormatContext* input, AVStream* audio, const std::filesystem::path& destination,
               Interrupt& interrupt) {
  const AVCodec* decoder = avcodec_find_decoder(audio->codecpar->codec_id);
  // Without a decoder the context stays null, and the next check reports both cases alike.
  ffmpeg::Codec codec(decoder ? avcodec_alloc_context3(decoder) : nullptr);
  if (!codec || avcodec_parameters_to_context(codec.get(), audio->codecpar) < 0) {
    throw MediaExportError(Kind::failed, "cannot decode the audio track");
  }
  // Gives the decoder the unit of the packets' timestamps, which the codec parameters do not
  // carry.
  codec->pkt_timebase = audio->time_base;
  if (avcodec_open2(codec.get(), decoder, nullptr) < 0 || codec->sample_rate <= 0 ||
      codec->ch_layout.nb_channels <= 0) {
    throw MediaExportError(Kind::failed, "cannot decode the audio track");
  }

  const int rate = aacRate(codec->sample_rate);
  // A 5.1 track with six channels comes out as two; mono is not doubled.
  const int channels = codec->ch_layout.nb_channels == 1 ? 1 : 2;
  AVChannelLayout inLayout{};
  // An unspecified layout gives only a channel count, but mixing down needs to know which channel
  // is which, so FFmpeg's default layout for that count is assumed.
  if (codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_default(&inLayout, codec->ch_layout.nb_channels);
  } else {
    av_channel_layout_copy(&inLayout, &codec->ch_layout);
  }
  AVChannelLayout outLayout{};
  av_channel_layout_default(&outLayout, channels);
  SwrContext* rawSwr = nullptr;
  const int made = swr_alloc_set_opts2(&rawSwr, &outLayout, AV_SAMPLE_FMT_FLTP, rate, &inLayout, codec->sample_fmt,
                                       codec->sample_rate, 0, nullptr);
  // The resampler has its own copies of both layouts, so they are released here, before the check,
  // on success and failure alike.
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  std::unique_ptr<SwrContext, SwrFreer> swr(rawSwr);
  if (made < 0 || !swr || swr_init(swr.get()) < 0) {
    throw MediaExportError(Kind::cannotCreateSession, "cannot create export session");
  }

  const AVIOInterruptCB callback = interrupt.callback();
  std::optional<ffmpeg::M4AEncoder> encoder;
  try {
    encoder.emplace(destination, rate, channels, kBitRate, &callback);
  } catch (const ffmpeg::EncoderSetupError&) {
    if (interrupt.requested()) cancelled();
    throw MediaExportError(Kind::cannotCreateSession, "cannot create export session");
  } catch (const AudioWriteError&) {
    if (interrupt.requested()) cancelled();
    throw MediaExportError(Kind::failed, "cannot create the audio file");
  }

  ffmpeg::Packet packet(av_packet_alloc());
  ffmpeg::Frame frame(av_frame_alloc());
  if (!packet || !frame) throw MediaExportError(Kind::failed, "out of memory");
  // Kept outside the lambda so that the buffers are reused from one frame to the next.
  std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels));

  // Converts `frame` (none: what the resampler still holds) and encodes the result.
  auto convert = [&](const AVFrame* decoded) {
    const int inSamples = decoded ? decoded->nb_samples : 0;
    // An upper bound that includes samples the resampler still holds. Going from 192000 to 48000,
    // 1024 samples in need room for about 256 out, plus what was held.
    const int room = swr_get_out_samples(swr.get(), inSamples);
    if (room <= 0) return;
    std::array<std::uint8_t*, 2> out{};
    for (int c = 0; c < channels; ++c) {
      planes[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(room));
      out[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(planes[static_cast<std::size_t>(c)].data());
    }
    // A null input flushes the resampler. extended_data lists every plane, while `data` has room
    // for only eight.
    const int got = swr_convert(swr.get(), out.data(), room, decoded ? const_cast<const std::uint8_t**>(decoded->extended_data) : nullptr,
                                inSamples);
    if (got < 0) throw MediaExportError(Kind::failed, "cannot convert the audio track");
    // The resampler may keep all of a short input until more arrives.
    if (got == 0) return;
    // For mono planes[1] does not exist; the encoder, opened with one channel, reads only the
    // first pointer.
    const float* written[2] = {planes[0].data(), channels > 1 ? planes[1].data() : nullptr};
    encoder->write(written, got);
  };
  auto receive = [&] {
    for (;;) {
      const int status = avcodec_receive_frame(codec.get(), frame.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      // A packet that cannot be decoded costs only itself.
      if (status < 0) return;
      convert(frame.get());
      av_frame_unref(frame.get());
    }
  };

  try {
    while (readPacket(input, packet.get(), interrupt)) {
      if (packet->stream_index == audio->index) {
        avcodec_send_packet(codec.get(), packet.get());
        // Frames are taken out after each packet, so that the decoder has room for the next one.
        receive();
      }
      av_packet_unref(packet.get());
    }
    // Each stage holds back a tail, so they are emptied in the order of the data: the null packet
    // flushes the decoder, convert(nullptr) the resampler, and finish() the encoder. Another order
    // would lose the end of the audio.
    avcodec_send_packet(codec.get(), nullptr);
    receive();
    convert(nullptr);
    encoder->finish();
  } catch (const AudioWriteError&) {
    if (interrupt.requested()) cancelled();
    throw MediaExportError(Kind::failed, "cannot write the audio file");
  }
}

// Holds no state, so one constant instance can serve all callers.
class FFmpegMediaAssets final : public MediaAssets {
 public:
  std::optional<double> firstAudioTrackSeconds(const std::filesystem::path& file) const override {
    AVStream* audio = nullptr;
    Input input = openInput(file, audio, nullptr);
    if (!input) return std::nullopt;
    // The track's own duration comes first, in units of its time base: 441000 at 1/44100 is 10
    // seconds.
    if (audio->duration != AV_NOPTS_VALUE && audio->duration > 0) {
      return static_cast<double>(audio->duration) * av_q2d(audio->time_base);
    }
    // The container's duration covers the whole file and may differ from the track's. It is in
    // microseconds: 2500000 gives 2.5 seconds.
    if (input->duration != AV_NOPTS_VALUE && input->duration > 0) {
      return static_cast<double>(input->duration) / AV_TIME_BASE;
    }
    return std::nullopt;
  }

  void exportAudioM4A(const std::filesystem::path& source, const std::filesystem::path& destination,
                      std::stop_token cancellation) const override {
    // Declared before `input`, so it is destroyed after the context whose callback points to it.
    Interrupt interrupt{std::move(cancellation)};
    if (interrupt.requested()) cancelled();
    AVStream* audio = nullptr;
    Input input = openInput(source, audio, &interrupt);
    // A cancelled open also returns null, so this check must come first, or the cancellation would
    // be reported as a missing audio track.
    if (interrupt.requested()) cancelled();
    if (!input) throw MediaExportError(Kind::noAudioTrack, "no audio track");
    // Only AAC can be copied as it is; every other codec goes through the decoder.
    if (audio->codecpar->codec_id == AV_CODEC_ID_AAC) {
      remux(input.get(), audio, destination, interrupt);
    } else {
      transcode(input.get(), audio, destination, interrupt);
    }
  }
};

// Null stands for system(). The pointer does not own its object, which must outlive its use here.
std::atomic<const MediaAssets*> currentAssets{nullptr};

}  // namespace

const MediaAssets& MediaAssets::system() {
  static const FFmpegMediaAssets instance;
  return instance;
}

const MediaAssets& MediaAssets::current() {
  // Pairs with the release in setCurrent(), so a thread that sees the pointer also sees the object
  // fully constructed.
  const MediaAssets* assets = currentAssets.load(std::memory_order_acquire);
  return assets ? *assets : system();
}

void MediaAssets::setCurrent(const MediaAssets* assets) { currentAssets.store(assets, std::memory_order_release); }

// previous_ is read before the replacement takes effect. Scopes must end in the reverse order of
// their creation, or an outer one would restore the wrong object.
ScopedMediaAssets::ScopedMediaAssets(const MediaAssets& assets) : previous_(&MediaAssets::current()) {
  MediaAssets::setCurrent(&assets);
}

ScopedMediaAssets::~ScopedMediaAssets() {
  // current() turned null into system(), so that address is turned back into null to restore the
  // default state.
  MediaAssets::setCurrent(previous_ == &MediaAssets::system() ? nullptr : previous_);
}

}  // namespace vorn
