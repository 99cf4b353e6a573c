// FFmpeg's inputs, opened through the platform's one way to open a file for reading. Given
// a path, libavformat would open it itself with a blocking open(2), and a FIFO named like a
// recording would stop the calling thread until a writer came; given an I/O context on a
// descriptor already checked to be a regular file, it cannot. And its outputs, created by
// the platform's file layer with the program's own permissions before FFmpeg opens them.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/Linux/FFmpegHandles.hpp"

namespace vorn::ffmpeg {

namespace {

constexpr int kBufferBytes = 64 * 1024;

int readPacket(void* opaque, std::uint8_t* buffer, int capacity) {
  auto* file = static_cast<ReadableFile*>(opaque);
  try {
    const std::size_t count = file->read(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(capacity));
    return count == 0 ? AVERROR_EOF : static_cast<int>(count);
  } catch (const std::exception&) {
    return AVERROR(EIO);
  }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
  auto* file = static_cast<ReadableFile*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat info {};
    if (::fstat(file->descriptor(), &info) != 0) return AVERROR(errno);
    return static_cast<std::int64_t>(info.st_size);
  }
  const off_t position = ::lseek(file->descriptor(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  return position < 0 ? AVERROR(errno) : static_cast<std::int64_t>(position);
}

}  // namespace

void InputCloser::operator()(AVFormatContext* c) const {
  // With an I/O context of our own, closing the input leaves it, and the file, to us.
  AVIOContext* io = (c->flags & AVFMT_FLAG_CUSTOM_IO) ? c->pb : nullptr;
  avformat_close_input(&c);
  if (!io) return;
  delete static_cast<ReadableFile*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

Input openInput(const std::filesystem::path& file, AVFormatContext* prepared) {
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> context(
      prepared ? prepared : avformat_alloc_context(), [](AVFormatContext* c) { avformat_free_context(c); });
  if (!context) return nullptr;
  std::unique_ptr<ReadableFile> input;
  try {
    input = std::make_unique<ReadableFile>(file);
  } catch (const std::exception&) {
    return nullptr;
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (!buffer) return nullptr;
  AVIOContext* io = avio_alloc_context(buffer, kBufferBytes, 0, input.get(), &readPacket, nullptr, &seek);
  if (!io) {
    av_free(buffer);
    return nullptr;
  }
  input.release();
  context->pb = io;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  // From here the input context owns the I/O context, through InputCloser.
  Input owned(context.release());
  AVFormatContext* raw = owned.get();
  // The path names the input for probing by its extension; FFmpeg does not open it.
  if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0) {
    // A failed open has freed the format context but not our I/O context.
    (void)owned.release();
    delete static_cast<ReadableFile*>(io->opaque);
    av_freep(&io->buffer);
    avio_context_free(&io);
    return nullptr;
  }
  return owned;
}

int openOutput(AVFormatContext* output, const std::filesystem::path& file, const AVIOInterruptCB* interrupt) {
  // FFmpeg then opens the file that is there, truncating it, and keeps its permissions.
  try {
    FileIO::system().open(file, FileIO::Open::truncate)->close();
  } catch (const std::system_error& error) {
    return AVERROR(error.code().value() > 0 ? error.code().value() : EIO);
  }
  return avio_open2(&output->pb, file.c_str(), AVIO_FLAG_WRITE, interrupt, nullptr);
}

}  // namespace vorn::ffmpeg
