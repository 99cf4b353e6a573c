#pragma once
// Owning handles on FFmpeg's objects, and the process's one-time set-up for FFmpeg, shared
// by the FFmpeg-backed services of the Linux platform layer.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <malloc.h>

#include <filesystem>
#include <memory>
#include <mutex>

namespace vorn::ffmpeg {

// An input context, with the I/O context on the file openInput opened for it.
struct InputCloser {
  void operator()(AVFormatContext* c) const;
};
// An output context with its file, if one was opened.
struct OutputFreer {
  void operator()(AVFormatContext* c) const {
    if (c->pb) avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Output = std::unique_ptr<AVFormatContext, OutputFreer>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

// Opens `file` for demuxing: the file is opened as the platform's ReadableFile opens it
// (regular files only, never waiting on a FIFO), and FFmpeg reads it through an I/O
// context on that descriptor, so nothing can be swapped in between the check and the
// read. `prepared` may be a context the caller allocated to set options on (an interrupt
// callback); it is consumed either way. Null when the file cannot be opened or FFmpeg
// finds no format in it.
Input openInput(const std::filesystem::path& file, AVFormatContext* prepared = nullptr);

// Opens `file` for muxing as `output`'s I/O context (avio_open2 with `interrupt`, which
// may be null), replacing a file there. The file is created first through the platform's
// file layer, private to the user (kPrivateFileMode): FFmpeg's own open would create it
// 0666 less the umask, and every file muxed here (a meeting's listening file, an import's
// extracted audio) belongs to the library. Returns avio_open2's result, or the file
// layer's error as an AVERROR; below 0 on failure.
int openOutput(AVFormatContext* output, const std::filesystem::path& file, const AVIOInterruptCB* interrupt);

// What the process needs once before it uses FFmpeg. Failures reach callers as errors;
// FFmpeg's console chatter would only reach the standard error that the server keeps for
// its diagnostics. And the allocator keeps every block of 128 KiB or more mapped on its
// own: FFmpeg grows tables for as long as a file lasts (a demuxer's index of every
// packet, the M4A muxer's table of every sample, tens of megabytes for hours of audio),
// and once glibc has raised its threshold past such sizes (it does on the first large
// free) they grow inside the heap by moving, leaving holes that are never given back: a
// third of an hour-long import's peak memory.
inline void setUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  });
}

}  // namespace vorn::ffmpeg
