/*
 * Sends interleaved float frames through a libavfilter chain of source, atempo, format and sink,
 * and appends whatever comes out to the caller's vector. The constructor builds the chain, push
 * copies samples into a timestamped frame and feeds it in, and both push and finish drain the sink
 * through pull. At a tempo of exactly 1 there is no graph, the filter library is not loaded for
 * it, and push copies its input straight to the output. finish must come last: it ends the stream,
 * and later pushes are ignored.
 */
#include "Platform/Linux/TempoFilter.hpp"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace vorn {

namespace {

// FFmpeg reports errors as negative numbers; zero and positive results pass.
void check(int status, const char* step) {
  if (status < 0) throw std::runtime_error(std::string("tempo filter: ") + step);
}

// libavfilter, loaded the first time the speed changes rather than with the program: it
// and the libraries it brings (speech synthesis, GPU filters and more) would otherwise be
// mapped and relocated in every process, the server and an import among them, that never
// plays at another speed.
struct FilterLibrary {
  // decltype takes each signature from the FFmpeg headers without calling the function or needing
  // it at link time.
  decltype(&avfilter_graph_alloc) graphAlloc;
  decltype(&avfilter_graph_free) graphFree;
  decltype(&avfilter_graph_create_filter) createFilter;
  decltype(&avfilter_get_by_name) byName;
  decltype(&avfilter_link) link;
  decltype(&avfilter_graph_config) configure;
  decltype(&av_buffersrc_add_frame) addFrame;
  decltype(&av_buffersink_get_frame) getFrame;
};

// F is deduced from the field being filled, so the cast follows that field's declared type. A
// missing symbol throws here instead of leaving a null pointer to be called later.
template <class F>
void resolve(void* library, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (!function) throw std::runtime_error(std::string("tempo filter: no ") + name + " in libavfilter");
}

// Throws when the library cannot be loaded; a later call tries again.
const FilterLibrary& filterLibrary() {
  static const FilterLibrary loaded = [] {
    // The major version comes from the headers compiled against, because the signatures and
    // structures are compatible only within one major version.
    const std::string name = "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR);
    // RTLD_NOW makes an unresolved symbol fail at this call rather than in the middle of playback;
    // RTLD_LOCAL keeps the library's names from serving later loads.
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error("tempo filter: cannot load " + name);
    FilterLibrary f{};
    resolve(library, "avfilter_graph_alloc", f.graphAlloc);
    resolve(library, "avfilter_graph_free", f.graphFree);
    resolve(library, "avfilter_graph_create_filter", f.createFilter);
    resolve(library, "avfilter_get_by_name", f.byName);
    resolve(library, "avfilter_link", f.link);
    resolve(library, "avfilter_graph_config", f.configure);
    resolve(library, "av_buffersrc_add_frame", f.addFrame);
    resolve(library, "av_buffersink_get_frame", f.getFrame);
    return f;  // the library stays loaded for the life of the process
  }();
  return loaded;
}

}  // namespace

TempoFilter::TempoFilter(int sampleRate, int channels, double tempo)
    : sampleRate_(sampleRate), channels_(channels), tempo_(tempo) {
  if (sampleRate <= 0 || channels <= 0) throw std::runtime_error("tempo filter: format");
  // graph_ stays null, which the other methods take as pass-through.
  if (tempo == 1.0) return;
  const FilterLibrary& av = filterLibrary();
  // A constructor that throws does not get its destructor run, so the catch block frees what was
  // made so far. The filter contexts belong to the graph and go with it.
  try {
    graph_ = av.graphAlloc();
    frame_ = av_frame_alloc();
    if (!graph_ || !frame_) throw std::runtime_error("tempo filter: memory");
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    char layoutName[128] = {};
    av_channel_layout_describe(&layout, layoutName, sizeof layoutName);
    av_channel_layout_uninit(&layout);

    // For 48000 Hz stereo this reads
    // "time_base=1/48000:sample_rate=48000:sample_fmt=flt:channel_layout=stereo". One tick is one
    // frame, so push can use a plain frame count as its timestamp.
    const std::string sourceArguments = "time_base=1/" + std::to_string(sampleRate) +
                                        ":sample_rate=" + std::to_string(sampleRate) +
                                        ":sample_fmt=flt:channel_layout=" + layoutName;
    check(av.createFilter(&source_, av.byName("abuffer"), "in", sourceArguments.c_str(),
                                       nullptr, graph_),
          "source");
    AVFilterContext* atempo = nullptr;
    const std::string tempoArguments = "tempo=" + std::to_string(tempo);
    check(av.createFilter(&atempo, av.byName("atempo"), "tempo", tempoArguments.c_str(),
                                       nullptr, graph_),
          "atempo");
    // The output keeps the input's format, whatever the filter would rather give.
    AVFilterContext* format = nullptr;
    const std::string formatArguments = std::string("sample_fmts=flt:sample_rates=") + std::to_string(sampleRate) +
                                        ":channel_layouts=" + layoutName;
    check(av.createFilter(&format, av.byName("aformat"), "format", formatArguments.c_str(),
                                       nullptr, graph_),
          "format");
    check(av.createFilter(&sink_, av.byName("abuffersink"), "out", nullptr, nullptr, graph_),
          "sink");
    // The links must all be in place before configure, which checks the graph and settles the
    // formats between the filters.
    check(av.link(source_, 0, atempo, 0), "link");
    check(av.link(atempo, 0, format, 0), "link");
    check(av.link(format, 0, sink_, 0), "link");
    check(av.configure(graph_, nullptr), "configure");
  } catch (...) {
    av_frame_free(&frame_);
    av.graphFree(&graph_);
    throw;
  }
}

TempoFilter::~TempoFilter() {
  av_frame_free(&frame_);
  // The null check also keeps a pass-through object from loading the library just to be destroyed.
  if (graph_) filterLibrary().graphFree(&graph_);
}

void TempoFilter::push(const float* interleaved, std::int64_t frames, std::vector<float>& out) {
  if (frames <= 0 || finished_) return;
  if (!graph_) {
    out.insert(out.end(), interleaved, interleaved + frames * channels_);
    return;
  }
  AVFrame* input = av_frame_alloc();
  if (!input) throw std::runtime_error("tempo filter: memory");
  input->format = AV_SAMPLE_FMT_FLT;
  input->sample_rate = sampleRate_;
  av_channel_layout_default(&input->ch_layout, channels_);
  input->nb_samples = static_cast<int>(frames);
  // Counts the frames pushed before this one: three pushes of 1024 carry 0, 1024 and 2048.
  input->pts = pts_;
  pts_ += frames;
  // The format, layout and sample count must be set first, as they decide the buffer's size.
  if (av_frame_get_buffer(input, 0) < 0) {
    av_frame_free(&input);
    throw std::runtime_error("tempo filter: memory");
  }
  // Packed samples all lie in plane 0: 1024 stereo frames are 2048 floats, or 8192 bytes.
  std::memcpy(input->data[0], interleaved, static_cast<std::size_t>(frames * channels_) * sizeof(float));
  const int status = filterLibrary().addFrame(source_, input);
  // Freed before the status is checked, so a failed push does not leak the frame.
  av_frame_free(&input);
  check(status, "push");
  pull(out);
}

void TempoFilter::finish(std::vector<float>& out) {
  if (finished_) return;
  // Set before the flush, so a second call does nothing even if this one throws.
  finished_ = true;
  if (!graph_) return;
  // A null frame marks the end of the stream and lets atempo release what it has buffered.
  check(filterLibrary().addFrame(source_, nullptr), "finish");
  pull(out);
}

void TempoFilter::pull(std::vector<float>& out) {
  for (;;) {
    const int status = filterLibrary().getFrame(sink_, frame_);
    // Both codes are negative but normal, so they are tested before check: EAGAIN means the chain
    // wants more input, EOF that it is drained.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
    check(status, "pull");
    const auto* samples = reinterpret_cast<const float*>(frame_->data[0]);
    out.insert(out.end(), samples, samples + static_cast<std::ptrdiff_t>(frame_->nb_samples) * channels_);
    // frame_ is reused on each pass, so its buffer has to be released first.
    av_frame_unref(frame_);
  }
}

}  // namespace vorn
