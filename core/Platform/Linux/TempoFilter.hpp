#pragma once
// Changing the speed of audio while keeping its pitch: FFmpeg's "atempo" filter over
// interleaved 32-bit float frames. At a tempo of 1 the frames pass through untouched.
// Used by one thread at a time.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

struct AVFilterGraph;
struct AVFilterContext;
struct AVFrame;

namespace vorn {

class TempoFilter {
 public:
  // Throws std::runtime_error when the filter cannot be set up for this format.
  TempoFilter(int sampleRate, int channels, double tempo);
  ~TempoFilter();
  TempoFilter(const TempoFilter&) = delete;
  TempoFilter& operator=(const TempoFilter&) = delete;

  double tempo() const { return tempo_; }

  // Feeds `frames` frames and appends what the filter gives back to `out`.
  void push(const float* interleaved, std::int64_t frames, std::vector<float>& out);
  // Ends the input and appends the filter's remaining frames to `out`.
  void finish(std::vector<float>& out);

 private:
  void pull(std::vector<float>& out);

  int sampleRate_;
  int channels_;
  double tempo_;
  std::int64_t pts_ = 0;
  bool finished_ = false;
  AVFilterGraph* graph_ = nullptr;
  AVFilterContext* source_ = nullptr;
  AVFilterContext* sink_ = nullptr;
  AVFrame* frame_ = nullptr;
};

}  // namespace vorn
