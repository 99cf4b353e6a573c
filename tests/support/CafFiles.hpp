#pragma once
// Writers of the recorder's segment files for the tests, built by hand: linear PCM in CAF
// (also with the data size -1 that a crash leaves) and FLAC in CAF (frames from FFmpeg's
// encoder).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::caf {

namespace detail {

inline void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
inline void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v));
}

}  // namespace detail

// A 16-bit little-endian PCM CAF of `frames` frames of a quiet saw tooth. With
// `sizeUnknown` the data chunk's size is -1 ("to the end of the file"), as in a segment
// whose writer never finished it.
inline void writePCM(const std::filesystem::path& file, double sampleRate, std::int64_t frames, int channels = 1,
                     bool sizeUnknown = false) {
  using namespace detail;
  std::string out = "caff";
  out += std::string("\x00\x01\x00\x00", 4);  // version 1, no flags
  out += "desc";
  put64(out, 32);
  put64(out, std::bit_cast<std::uint64_t>(sampleRate));
  out += "lpcm";
  put32(out, 2);  // little-endian integers
  put32(out, static_cast<std::uint32_t>(2 * channels));
  put32(out, 1);
  put32(out, static_cast<std::uint32_t>(channels));
  put32(out, 16);
  out += "data";
  const std::uint64_t dataBytes = 4 + static_cast<std::uint64_t>(frames) * 2 * channels;
  put64(out, sizeUnknown ? ~std::uint64_t{0} : dataBytes);
  put32(out, 0);  // edit count
  for (std::int64_t i = 0; i < frames * channels; ++i) {
    std::int16_t sample = static_cast<std::int16_t>((i % 200) * 10);
    out.push_back(static_cast<char>(sample & 0xFF));
    out.push_back(static_cast<char>((sample >> 8) & 0xFF));
  }
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << out;
}

// A mono 16-bit FLAC-in-CAF file of `frames` frames: FFmpeg's encoder makes the FLAC
// frames, the CAF around them is built by hand (FFmpeg's CAF muxer writes FLAC without the
// magic cookie that readers need): 'desc', a 'kuki' holding a "dfLa" box with the
// STREAMINFO block, a 'pakt' packet table, then 'data'.
inline void writeFLAC(const std::filesystem::path& file, int sampleRate, std::int64_t frames) {
  using namespace detail;
  auto check = [](int status, const char* step) {
    if (status < 0) throw std::runtime_error(std::string("FLAC-in-CAF fixture: ") + step);
  };
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_FLAC);
  if (!encoder) throw std::runtime_error("FLAC-in-CAF fixture: no FLAC encoder");
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->sample_fmt = AV_SAMPLE_FMT_S16;
  codec->sample_rate = sampleRate;
  av_channel_layout_default(&codec->ch_layout, 1);
  codec->time_base = AVRational{1, sampleRate};
  check(avcodec_open2(codec, encoder, nullptr), "open encoder");

  std::vector<std::string> packets;
  AVPacket* packet = av_packet_alloc();
  auto collect = [&] {
    while (avcodec_receive_packet(codec, packet) == 0) {
      packets.emplace_back(reinterpret_cast<const char*>(packet->data), packet->size);
      av_packet_unref(packet);
    }
  };
  AVFrame* frame = av_frame_alloc();
  const int blockSize = codec->frame_size;
  for (std::int64_t done = 0; done < frames;) {
    const int n = static_cast<int>(std::min<std::int64_t>(blockSize, frames - done));
    frame->nb_samples = n;
    frame->format = codec->sample_fmt;
    frame->sample_rate = sampleRate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    check(av_frame_get_buffer(frame, 0), "frame buffer");
    auto* samples = reinterpret_cast<std::int16_t*>(frame->data[0]);
    for (int i = 0; i < n; ++i) samples[i] = static_cast<std::int16_t>(((done + i) % 200) * 10);
    frame->pts = done;
    check(avcodec_send_frame(codec, frame), "encode");
    collect();
    av_frame_unref(frame);
    done += n;
  }
  check(avcodec_send_frame(codec, nullptr), "flush");
  collect();
  const std::string streamInfo(reinterpret_cast<const char*>(codec->extradata), 34);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&codec);

  std::string out = "caff";
  out += std::string("\x00\x01\x00\x00", 4);
  out += "desc";
  put64(out, 32);
  put64(out, std::bit_cast<std::uint64_t>(static_cast<double>(sampleRate)));
  out += "flac";
  put32(out, 1);  // 16-bit source
  put32(out, 0);  // variable packet size
  put32(out, static_cast<std::uint32_t>(blockSize));
  put32(out, 1);
  put32(out, 0);

  std::string box(4, '\0');  // version and flags
  box += std::string("\x80\x00\x00\x22", 4);  // last metadata block: STREAMINFO, 34 bytes
  box += streamInfo;
  std::string cookie;
  put32(cookie, static_cast<std::uint32_t>(8 + box.size()));
  cookie += "dfLa" + box;
  out += "kuki";
  put64(out, cookie.size());
  out += cookie;

  std::string table;
  put64(table, packets.size());
  put64(table, static_cast<std::uint64_t>(frames));
  put32(table, 0);  // priming frames
  put32(table, static_cast<std::uint32_t>(static_cast<std::int64_t>(packets.size()) * blockSize - frames));
  for (const auto& p : packets) {
    // Packet sizes as big-endian base-128 numbers, high groups flagged.
    std::uint64_t size = p.size();
    char groups[10];
    int count = 0;
    do {
      groups[count++] = static_cast<char>(size & 0x7F);
      size >>= 7;
    } while (size);
    for (int i = count - 1; i >= 0; --i) table.push_back(static_cast<char>(groups[i] | (i > 0 ? 0x80 : 0)));
  }
  out += "pakt";
  put64(out, table.size());
  out += table;

  std::string data;
  put32(data, 0);  // edit count
  for (const auto& p : packets) data += p;
  out += "data";
  put64(out, data.size());
  out += data;

  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << out;
}

}  // namespace vorn::caf
