#pragma once
// Audio files for tests in the common exchange formats: 16-bit WAV built by hand, AAC in MP4
// (M4A) and FLAC from FFmpeg's encoders and muxers.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::testing {

// A 16-bit PCM WAV of the interleaved `samples`.
inline void writeWav16(const std::filesystem::path& file, int sampleRate, int channels,
                       const std::vector<std::int16_t>& samples) {
  auto put16 = [](std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  auto put32 = [&](std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  };
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  put32(out, 36 + dataBytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(sampleRate));
  put32(out, static_cast<std::uint32_t>(sampleRate * channels * 2));
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out += "data";
  put32(out, dataBytes);
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << out;
}

namespace detail {

// Encodes the interleaved float `samples` with `codecID` in `sampleFormat` and muxes them
// with `muxer` into `file`. Integer formats take round(x × 32768), clipped, so 16-bit
// samples given as sample / 32768 come back exactly from a lossless codec.
inline void encodeAudio(const std::filesystem::path& file, const char* muxer, AVCodecID codecID,
                        AVSampleFormat sampleFormat, std::int64_t bitRate, int sampleRate, int channels,
                        const std::vector<float>& samples) {
  auto check = [](int status, const char* step) {
    if (status < 0) throw std::runtime_error(std::string("audio fixture: ") + step);
  };
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are no test output
  AVFormatContext* out = nullptr;
  check(avformat_alloc_output_context2(&out, nullptr, muxer, file.c_str()), "muxer");
  const AVCodec* encoder = avcodec_find_encoder(codecID);
  if (!encoder) throw std::runtime_error("audio fixture: no encoder");
  AVStream* stream = avformat_new_stream(out, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->sample_fmt = sampleFormat;
  codec->sample_rate = sampleRate;
  av_channel_layout_default(&codec->ch_layout, channels);
  if (bitRate > 0) codec->bit_rate = bitRate;
  codec->time_base = AVRational{1, sampleRate};
  if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(codec, encoder, nullptr), "encoder");
  check(avcodec_parameters_from_context(stream->codecpar, codec), "parameters");
  stream->time_base = AVRational{1, sampleRate};
  check(avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE), "open");
  check(avformat_write_header(out, nullptr), "header");

  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(codec, packet) == 0) {
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      check(av_interleaved_write_frame(out, packet), "write");
    }
  };
  auto toInt16 = [](float x) {
    const double scaled = std::round(static_cast<double>(x) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
  };
  AVFrame* frame = av_frame_alloc();
  const std::int64_t frames = static_cast<std::int64_t>(samples.size()) / channels;
  const int frameSize = codec->frame_size > 0 ? codec->frame_size : 4096;
  for (std::int64_t done = 0; done < frames;) {
    const int n = static_cast<int>(std::min<std::int64_t>(frameSize, frames - done));
    frame->nb_samples = n;
    frame->format = codec->sample_fmt;
    frame->sample_rate = sampleRate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    check(av_frame_get_buffer(frame, 0), "frame");
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < n; ++i) {
        const float x = samples[static_cast<std::size_t>((done + i) * channels + c)];
        switch (sampleFormat) {
          case AV_SAMPLE_FMT_FLTP:
            reinterpret_cast<float*>(frame->data[c])[i] = x;
            break;
          case AV_SAMPLE_FMT_S16:
            reinterpret_cast<std::int16_t*>(frame->data[0])[i * channels + c] = toInt16(x);
            break;
          default:
            throw std::runtime_error("audio fixture: sample format");
        }
      }
    }
    frame->pts = done;
    check(avcodec_send_frame(codec, frame), "encode");
    drain();
    av_frame_unref(frame);
    done += n;
  }
  check(avcodec_send_frame(codec, nullptr), "flush");
  drain();
  check(av_write_trailer(out), "trailer");
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  avio_closep(&out->pb);
  avformat_free_context(out);
}

}  // namespace detail

// An AAC-in-MP4 file of the interleaved float `samples` (FFmpeg's native encoder).
inline void writeM4A(const std::filesystem::path& file, int sampleRate, int channels, const std::vector<float>& samples) {
  detail::encodeAudio(file, "ipod", AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 128000, sampleRate, channels, samples);
}

// A 16-bit FLAC file of the interleaved float `samples` (FFmpeg's native encoder); samples
// of the form n / 32768 read back exactly.
inline void writeFlac(const std::filesystem::path& file, int sampleRate, int channels, const std::vector<float>& samples) {
  detail::encodeAudio(file, "flac", AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S16, 0, sampleRate, channels, samples);
}

}  // namespace vorn::testing
