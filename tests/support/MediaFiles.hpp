/*
 * Turns samples in memory into small media files, with the WAV bytes laid out by hand and the rest
 * passed through FFmpeg. Both FFmpeg paths set up the container, open the encoders, write the
 * header, send frames while collecting packets, flush, and write the trailer. The header needs the
 * parameters of the opened encoders, and packets still delayed in an encoder would be lost without
 * the flush. Missing parent folders are created, and failures of the checked FFmpeg calls are
 * thrown as std::runtime_error. FFmpeg's log level is set for the whole process and not restored.
 */
#pragma once
// Audio files for tests in the common exchange formats: 16-bit WAV built by hand; AAC in
// MP4 (M4A), FLAC and MP3 from FFmpeg's encoders and muxers; and small movies (MPEG-4
// video with any number of audio tracks).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::testing {

// A 16-bit PCM WAV of the interleaved `samples`.
inline void writeWav16(const std::filesystem::path& file, int sampleRate, int channels,
                       const std::vector<std::int16_t>& samples) {
  // Low byte first, as WAV requires, whatever the host's byte order: 0x1234 is written as 34 12.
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
  // The RIFF size covers everything after this field: 4 bytes of "WAVE", 24 of the format chunk, 8
  // of the data chunk's header, then the samples. 100 samples give 200 data bytes, a size of 236
  // and a file of 244 bytes.
  put32(out, 36 + dataBytes);
  out += "WAVEfmt ";
  // The format chunk's length, followed by format tag 1 for plain PCM.
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(sampleRate));
  // Bytes per second, then bytes per frame of all channels: 176400 and 4 for 44100 Hz stereo.
  put32(out, static_cast<std::uint32_t>(sampleRate * channels * 2));
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out += "data";
  put32(out, dataBytes);
  // The cast keeps the two's complement bits, so -1 is written as FF FF.
  for (std::int16_t s : samples) put16(out, static_cast<std::uint16_t>(s));
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete on return.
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
  std::filesystem::create_directories(file.parent_path());
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are no test output
  AVFormatContext* out = nullptr;
  // The container is chosen by the muxer's name, not by the file's extension.
  check(avformat_alloc_output_context2(&out, nullptr, muxer, file.c_str()), "muxer");
  const AVCodec* encoder = avcodec_find_encoder(codecID);
  if (!encoder) throw std::runtime_error("audio fixture: no encoder");
  AVStream* stream = avformat_new_stream(out, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->sample_fmt = sampleFormat;
  codec->sample_rate = sampleRate;
  av_channel_layout_default(&codec->ch_layout, channels);
  // A rate of 0 keeps the encoder's default, as the lossless FLAC path does.
  if (bitRate > 0) codec->bit_rate = bitRate;
  // One tick is one sample frame, so timestamps are plain frame counts.
  codec->time_base = AVRational{1, sampleRate};
  // Such containers keep the codec's setup data in their header instead of the stream. The flag
  // must be set before the encoder is opened.
  if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  check(avcodec_open2(codec, encoder, nullptr), "encoder");
  // Copied after opening, because the encoder fills in its setup data and frame size only then.
  check(avcodec_parameters_from_context(stream->codecpar, codec), "parameters");
  // Only a request: writing the header may change the stream's time base, which is why packets are
  // rescaled when drained.
  stream->time_base = AVRational{1, sampleRate};
  check(avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE), "open");
  check(avformat_write_header(out, nullptr), "header");

  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    // The loop ends when the encoder needs more input or, after the flush, has nothing left. One
    // frame may yield no packet or several.
    while (avcodec_receive_packet(codec, packet) == 0) {
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // The muxer takes over the packet's data and leaves the packet blank, ready for the next
      // receive.
      check(av_interleaved_write_frame(out, packet), "write");
    }
  };
  auto toInt16 = [](float x) {
    // 0.5 becomes 16384 and -1.0 becomes -32768; 1.0 would give 32768, one too many for 16 bits,
    // and is clipped to 32767.
    const double scaled = std::round(static_cast<double>(x) * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
  };
  AVFrame* frame = av_frame_alloc();
  // Samples that do not fill a last frame of all channels are dropped by the division.
  const std::int64_t frames = static_cast<std::int64_t>(samples.size()) / channels;
  // Encoders with a fixed frame length report it here; 0 means they accept any length, and 4096 is
  // used.
  const int frameSize = codec->frame_size > 0 ? codec->frame_size : 4096;
  for (std::int64_t done = 0; done < frames;) {
    // Only the last frame may be shorter: 2500 frames in steps of 1024 go out as 1024, 1024 and
    // 452.
    const int n = static_cast<int>(std::min<std::int64_t>(frameSize, frames - done));
    // The unref at the end of each round resets the frame, so its properties are set anew each
    // time, before the buffer is sized from them.
    frame->nb_samples = n;
    frame->format = codec->sample_fmt;
    frame->sample_rate = sampleRate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    check(av_frame_get_buffer(frame, 0), "frame");
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < n; ++i) {
        const float x = samples[static_cast<std::size_t>((done + i) * channels + c)];
        // Planar float has one plane per channel; packed 16-bit has all channels interleaved in
        // the first plane.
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
  // A null frame tells the encoder that no input follows, so it releases the packets it was
  // holding back.
  check(avcodec_send_frame(codec, nullptr), "flush");
  drain();
  // MP4-type files get their index here and cannot be read without it.
  check(av_write_trailer(out), "trailer");
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);
  // The output is closed before the context that holds its handle is freed.
  avio_closep(&out->pb);
  avformat_free_context(out);
}

}  // namespace detail

// An AAC-in-MP4 file of the interleaved float `samples` (FFmpeg's native encoder).
inline void writeM4A(const std::filesystem::path& file, int sampleRate, int channels, const std::vector<float>& samples) {
  // "ipod" is FFmpeg's name for its M4A muxer. The native AAC encoder takes planar float.
  detail::encodeAudio(file, "ipod", AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 128000, sampleRate, channels, samples);
}

// A 16-bit FLAC file of the interleaved float `samples` (FFmpeg's native encoder); samples
// of the form n / 32768 read back exactly.
inline void writeFlac(const std::filesystem::path& file, int sampleRate, int channels, const std::vector<float>& samples) {
  detail::encodeAudio(file, "flac", AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S16, 0, sampleRate, channels, samples);
}

// Whether this FFmpeg can write MP3 (its MP3 encoder is an optional library).
inline bool canWriteMP3() { return avcodec_find_encoder(AV_CODEC_ID_MP3) != nullptr; }

// An MP3 file of the interleaved float `samples`.
inline void writeMP3(const std::filesystem::path& file, int sampleRate, int channels, const std::vector<float>& samples) {
  // Throws when there is no MP3 encoder, so tests ask canWriteMP3() first.
  detail::encodeAudio(file, "mp3", AV_CODEC_ID_MP3, AV_SAMPLE_FMT_FLTP, 128000, sampleRate, channels, samples);
}

// One audio track of a movie: interleaved float samples, encoded by `codec`.
struct MovieAudio {
  AVCodecID codec = AV_CODEC_ID_AAC;
  int sampleRate = 48000;
  int channels = 1;
  // The length should be a multiple of `channels`; an incomplete last frame is not encoded.
  std::vector<float> samples;
};

// A movie in the container `muxer` ("mp4", "mov"): `videoSeconds` of a small MPEG-4
// video (none for 0), then the audio tracks in order.
inline void writeMovie(const std::filesystem::path& file, const char* muxer, double videoSeconds,
                       const std::vector<MovieAudio>& tracks) {
  auto check = [](int status, const char* step) {
    if (status < 0) throw std::runtime_error(std::string("movie fixture: ") + step);
  };
  std::filesystem::create_directories(file.parent_path());
  av_log_set_level(AV_LOG_QUIET);
  AVFormatContext* out = nullptr;
  check(avformat_alloc_output_context2(&out, nullptr, muxer, file.c_str()), "muxer");
  // Owns nothing: the stream belongs to the container and the codec context is freed at the end of
  // writeMovie().
  struct Encoder {
    AVCodecContext* codec;
    AVStream* stream;
  };
  auto open = [&](const AVCodec* encoder, auto configure) {
    // Checked before `configure` runs, because the audio settings read the encoder's list of
    // formats.
    if (!encoder) throw std::runtime_error("movie fixture: no encoder");
    AVStream* stream = avformat_new_stream(out, nullptr);
    AVCodecContext* codec = avcodec_alloc_context3(encoder);
    // Settings have to be in place before the encoder is opened.
    configure(codec);
    if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(codec, encoder, nullptr), "encoder");
    check(avcodec_parameters_from_context(stream->codecpar, codec), "parameters");
    stream->time_base = codec->time_base;
    return Encoder{codec, stream};
  };
  // Video first if there is any, then the tracks in order; the encoding below walks the list in
  // the same order. All streams must exist before the header is written.
  std::vector<Encoder> encoders;
  if (videoSeconds > 0) {
    encoders.push_back(open(avcodec_find_encoder(AV_CODEC_ID_MPEG4), [](AVCodecContext* c) {
      c->width = 64;
      c->height = 48;
      c->pix_fmt = AV_PIX_FMT_YUV420P;
      c->time_base = AVRational{1, 25};
      c->bit_rate = 100000;
    }));
  }
  for (const MovieAudio& track : tracks) {
    const AVCodec* encoder = avcodec_find_encoder(track.codec);
    encoders.push_back(open(encoder, [&](AVCodecContext* c) {
      // Takes the first format the encoder lists, so the sample loop below has to handle whichever
      // that is; other formats than its three throw.
      c->sample_fmt = encoder->sample_fmts ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
      c->sample_rate = track.sampleRate;
      av_channel_layout_default(&c->ch_layout, track.channels);
      c->bit_rate = 128000;
      c->time_base = AVRational{1, track.sampleRate};
    }));
  }
  check(avio_open(&out->pb, file.c_str(), AVIO_FLAG_WRITE), "open");
  check(avformat_write_header(out, nullptr), "header");

  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Sends one frame, or null to flush, and writes whatever packets are ready, rescaled to the time
  // base the muxer settled on.
  auto send = [&](const Encoder& e, AVFrame* f) {
    check(avcodec_send_frame(e.codec, f), "encode");
    while (avcodec_receive_packet(e.codec, packet) == 0) {
      av_packet_rescale_ts(packet, e.codec->time_base, e.stream->time_base);
      packet->stream_index = e.stream->index;
      check(av_interleaved_write_frame(out, packet), "write");
    }
  };
  std::size_t next = 0;
  if (videoSeconds > 0) {
    const Encoder& e = encoders[next++];
    // 25 pictures a second, with a part picture dropped: 1.5 seconds give 37 pictures.
    for (int i = 0; i < static_cast<int>(videoSeconds * 25); ++i) {
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = 64;
      frame->height = 48;
      check(av_frame_get_buffer(frame, 0), "picture");
      for (int p = 0; p < 3; ++p) {
        // The two colour planes of YUV 4:2:0 have half the height of the brightness plane.
        const int rows = p == 0 ? 48 : 24;
        // Each plane is one flat value that rises by 8 per picture and wraps after 32: picture 1
        // has 8, 48 and 88. Whole lines are filled, padding included.
        for (int y = 0; y < rows; ++y) std::memset(frame->data[p] + y * frame->linesize[p], (i * 8 + p * 40) & 0xFF, frame->linesize[p]);
      }
      frame->pts = i;
      send(e, frame);
      av_frame_unref(frame);
    }
    // The video is finished before the first audio track begins; the interleaving writer holds
    // packets back to order them by time across streams.
    send(e, nullptr);
  }
  for (const MovieAudio& track : tracks) {
    const Encoder& e = encoders[next++];
    const auto format = static_cast<AVSampleFormat>(e.codec->sample_fmt);
    // Encoders that accept any frame length get 1024 samples at a time.
    const int step = e.codec->frame_size > 0 ? e.codec->frame_size : 1024;
    const std::int64_t frames = static_cast<std::int64_t>(track.samples.size()) / track.channels;
    for (std::int64_t done = 0; done < frames; done += step) {
      const int n = static_cast<int>(std::min<std::int64_t>(step, frames - done));
      frame->nb_samples = n;
      frame->format = format;
      frame->sample_rate = track.sampleRate;
      av_channel_layout_copy(&frame->ch_layout, &e.codec->ch_layout);
      check(av_frame_get_buffer(frame, 0), "frame");
      for (int c = 0; c < track.channels; ++c) {
        for (int i = 0; i < n; ++i) {
          const float v = track.samples[static_cast<std::size_t>((done + i) * track.channels + c)];
          switch (format) {
            case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float*>(frame->data[c])[i] = v; break;
            // Scaled by 32767 and truncated, so 0.5 becomes 16383, unlike the rounding in
            // encodeAudio(). There is no clipping, so samples must stay within -1 to 1.
            case AV_SAMPLE_FMT_S16P: reinterpret_cast<std::int16_t*>(frame->data[c])[i] = static_cast<std::int16_t>(v * 32767); break;
            case AV_SAMPLE_FMT_S16:
              reinterpret_cast<std::int16_t*>(frame->data[0])[i * track.channels + c] = static_cast<std::int16_t>(v * 32767);
              break;
            default: throw std::runtime_error("movie fixture: sample format");
          }
        }
      }
      // `done` counts sample frames, which matches the encoder's time base of one tick per sample.
      frame->pts = done;
      send(e, frame);
      av_frame_unref(frame);
    }
    // Each track has its own encoder, so each needs its own flush before the trailer.
    send(e, nullptr);
  }
  check(av_write_trailer(out), "trailer");
  av_frame_free(&frame);
  av_packet_free(&packet);
  for (auto& e : encoders) avcodec_free_context(&e.codec);
  avio_closep(&out->pb);
  avformat_free_context(out);
}

}  // namespace vorn::testing
