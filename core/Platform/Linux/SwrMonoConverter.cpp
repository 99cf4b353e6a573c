// The mono converter over libswresample. The channels are averaged here, before the
// resampler, so the downmix is the plain mean whatever layout the source declares; the
// resampler then works on one channel. Equal rates skip it: the mean is the output.

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <stdexcept>

#include "Platform/MonoConverter.hpp"

namespace vorn {

namespace {

// swr_free takes the address of a pointer and nulls it; here that clears just the local copy,
// which is enough since unique_ptr drops its own.
struct SwrFreer {
  void operator()(SwrContext* c) const { swr_free(&c); }
};

class SwrMonoConverter final : public MonoConverter {
 public:
  SwrMonoConverter(int inputRate, int channels, int targetRate)
      : inputRate_(inputRate), channels_(channels), targetRate_(targetRate) {
    // Equal rates leave swr_ null, which push and finish read as "no resampling".
    if (inputRate_ == targetRate_) return;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, targetRate_, &mono, AV_SAMPLE_FMT_FLT, inputRate_, 0,
                            nullptr) < 0 ||
        !raw) {
      throw std::runtime_error("cannot make a resampler");
    }
    // Owned before swr_init runs, so the throw below still frees the context.
    swr_.reset(raw);
    if (swr_init(swr_.get()) < 0) throw std::runtime_error("cannot make a resampler");
  }

  // Appends to out without clearing it. The resampler may hold back some frames, so the output of
  // one call need not match its input in length; finish brings out the rest.
  void push(const float* interleaved, std::int64_t frames, std::vector<float>& out) override {
    if (frames <= 0) return;
    mixed_.resize(static_cast<std::size_t>(frames));
    const float scale = 1.0f / static_cast<float>(channels_);
    for (std::int64_t f = 0; f < frames; ++f) {
      const float* frame = interleaved + f * channels_;
      float sum = 0;
      for (int c = 0; c < channels_; ++c) sum += frame[c];
      // Stereo samples 0.5 and -0.25 sum to 0.25, times 0.5 gives 0.125.
      mixed_[static_cast<std::size_t>(f)] = channels_ == 1 ? sum : sum * scale;
    }
    if (!swr_) {
      out.insert(out.end(), mixed_.begin(), mixed_.end());
      return;
    }
    convert(mixed_.data(), static_cast<int>(frames), out);
  }

  // A null input makes swresample give up the samples it still holds; without this call the end of
  // the audio would be lost.
  void finish(std::vector<float>& out) override {
    if (swr_) convert(nullptr, 0, out);
  }

 private:
  void convert(const float* input, int frames, std::vector<float>& out) {
    // An upper bound that counts samples already buffered inside the resampler. out grows by that
    // much, then shrinks to what was really made; a negative result brings it back to its old
    // length.
    const int room = swr_get_out_samples(swr_.get(), frames);
    if (room <= 0) return;
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(room));
    // Taken after the resize, which may move the vector's storage.
    auto* target = reinterpret_cast<std::uint8_t*>(out.data() + start);
    const auto* source = reinterpret_cast<const std::uint8_t*>(input);
    const int made = swr_convert(swr_.get(), &target, room, input ? &source : nullptr, frames);
    out.resize(start + static_cast<std::size_t>(std::max(made, 0)));
  }

  int inputRate_;
  int channels_;
  int targetRate_;
  std::unique_ptr<SwrContext, SwrFreer> swr_;
  std::vector<float> mixed_;
};

// The upper bound keeps the rounded rate within an int, and NaN or infinity is refused before
// lround sees it.
bool usableRate(double rate) { return std::isfinite(rate) && rate >= 1 && rate <= 1e7; }

}  // namespace

// Rates are rounded before they are compared, so 44100.2 to 44100 counts as equal and skips the
// resampler.
std::unique_ptr<MonoConverter> MonoConverter::make(double inputRate, int inputChannels, double targetRate) {
  if (!usableRate(inputRate) || !usableRate(targetRate) || inputChannels < 1) {
    throw std::invalid_argument("unusable audio format for conversion");
  }
  return std::make_unique<SwrMonoConverter>(static_cast<int>(std::lround(inputRate)), inputChannels,
                                            static_cast<int>(std::lround(targetRate)));
}

}  // namespace vorn
