// The AAC writer over FFmpeg (see FFmpegM4AEncoder).

#include <atomic>
#include <cmath>

#include "Platform/AACFileWriter.hpp"
#include "Platform/Linux/FFmpegM4AEncoder.hpp"

namespace vorn {

namespace {

// Passes planar float audio to an M4A encoder that each open file owns. Which writer callers get
// is process-wide state: an atomic pointer, where null selects the built-in writer, and which a
// scoped object replaces for its lifetime.
class FFmpegAACFile final : public WritableAACFile {
 public:
  FFmpegAACFile(const std::filesystem::path& file, int sampleRate, const AACSettings& settings)
      : encoder_(file, sampleRate, settings.channelCount, settings.bitRate) {}

  void write(const float* const* planes, std::int64_t frames) override { encoder_.write(planes, frames); }
  void close() override { encoder_.finish(); }

 private:
  ffmpeg::M4AEncoder encoder_;
};

class FFmpegAACFileWriter final : public AACFileWriter {
 public:
  std::unique_ptr<WritableAACFile> create(const std::filesystem::path& file,
                                          const AACSettings& settings) const override {
    const double rate = settings.sampleRate;
    // The encoder is given an int, so a fractional rate is refused rather than truncated: 48000.0
    // passes, 44100.5 throws. The upper bound keeps the cast below in range.
    if (!std::isfinite(rate) || rate < 1 || rate > 1e6 || rate != std::floor(rate)) {
      throw AudioWriteError("unusable AAC settings", file);
    }
    return std::make_unique<FFmpegAACFile>(file, static_cast<int>(rate), settings);
  }
};

std::atomic<const AACFileWriter*> currentWriter{nullptr};

}  // namespace

AudioWriteError::AudioWriteError(const std::string& step, const std::filesystem::path& file)
    : std::runtime_error(step + ": " + file.string()), path_(file) {}

const AACFileWriter& AACFileWriter::system() {
  static const FFmpegAACFileWriter instance;
  return instance;
}

const AACFileWriter& AACFileWriter::current() {
  const AACFileWriter* writer = currentWriter.load(std::memory_order_acquire);
  return writer ? *writer : system();
}

// The release store pairs with the acquire load in current(), so a thread that sees the pointer
// also sees the writer fully constructed. Only the address is kept: the writer must outlive its
// use here.
void AACFileWriter::setCurrent(const AACFileWriter* writer) { currentWriter.store(writer, std::memory_order_release); }

// The initializer reads the old writer before the body replaces it. Scopes must end in reverse
// order, or a stale writer is restored.
ScopedAACFileWriter::ScopedAACFileWriter(const AACFileWriter& writer) : previous_(&AACFileWriter::current()) {
  AACFileWriter::setCurrent(&writer);
}

ScopedAACFileWriter::~ScopedAACFileWriter() {
  // current() turns null into system(), so that address is stored back as null, the default state.
  AACFileWriter::setCurrent(previous_ == &AACFileWriter::system() ? nullptr : previous_);
}

}  // namespace vorn
