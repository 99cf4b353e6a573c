// Speed of the model types' JSON forms: a long meeting's transcript written and read back,
// and a voiceprint file of a large team loaded.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "Models/CanonicalText.hpp"
#include "Models/Transcript.hpp"
#include "Models/VoiceprintStoreFile.hpp"

namespace {

using namespace vorn;

// A two-hour meeting: `lines` utterances of 12 timed words each.
Transcript longTranscript(int lines) {
  Transcript t;
  t.speakers = {Speaker{.id = UUID::random(), .name = "Me", .isMe = true, .colorIndex = 0},
                Speaker{.id = UUID::random(), .name = "\xE5\xBC\xA0\xE4\xB8\x89", .isMe = false, .colorIndex = 1}};
  // Utterances start every 3 s, last 2.8 s and alternate between the two speakers, so 2400 of them
  // fill 7200 s, the two hours.
  for (int i = 0; i < lines; ++i) {
    Utterance u{.id = UUID::random(),
                .speakerID = t.speakers[i % 2].id,
                .startMs = i * 3000,
                .endMs = i * 3000 + 2800,
                .rawText = "we should ship the release on friday after the review \xE5\x90\xA7",
                .asrConfidence = 0.8125,
                .lang = "en"};
    for (int w = 0; w < 12; ++w) {
      // Words start 200 ms apart and last 180 ms. The twelfth ends 2380 ms into its utterance,
      // inside the 2800 ms it spans.
      u.words.push_back(Word{UUID::random(), "word", i * 3000 + w * 200, i * 3000 + w * 200 + 180, 0.9});
    }
    t.utterances.push_back(std::move(u));
  }
  return t;
}

void BM_EncodeTranscript(benchmark::State& state) {
  const Transcript t = longTranscript(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string json = encodeJSON(t);
    bytes = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  // The size is that of the last round, which can stand for all of them because each encodes the
  // same transcript.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_EncodeTranscript)->Arg(2400);

void BM_DecodeTranscript(benchmark::State& state) {
  // Encoded once, ahead of the loop, so that only the decoding is timed.
  const std::string json = encodeJSON(longTranscript(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Transcript t = decodeJSON<Transcript>(json);
    benchmark::DoNotOptimize(t.utterances.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(json.size() * state.iterations()));
}
BENCHMARK(BM_DecodeTranscript)->Arg(2400);

void BM_CompareTranscripts(benchmark::State& state) {
  const Transcript a = longTranscript(static_cast<int>(state.range(0)));
  // A copy keeps the random ids equal, where a second call of longTranscript would make new ones.
  // Equal transcripts also mean no early difference can cut the comparison short.
  const Transcript b = a;
  for (auto _ : state) benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_CompareTranscripts)->Arg(2400);

void BM_LoadVoiceprintFile(benchmark::State& state) {
  VoiceprintStoreFile file{std::string(VoiceprintStoreFile::currentSpace), {}};
  for (int i = 0; i < state.range(0); ++i) {
    // Each voiceprint carries 256 floats here and 3 × 256 in its samples, so 50 of them come to
    // 51,200 numbers to parse.
    Voiceprint v{.id = UUID::random(), .name = "Person", .colorIndex = i % 4, .source = Voiceprint::Source::meeting,
                 .embedding = std::vector<float>(256, 0.0625f), .sampleCount = 3,
                 .sampleClips = {"a.caf", "b.caf", "c.caf"}, .createdAt = Date{762510600.5}};
    // The vector is filled with copies of one sample, so all three share the same id.
    v.samples = std::vector<Voiceprint::Sample>(
        3, Voiceprint::Sample{UUID::random(), Voiceprint::Source::meeting, "a.caf", std::vector<float>(256, 0.125f),
                              Date{1}, 4000, ""});
    file.voiceprints.push_back(std::move(v));
  }
  const auto path = std::filesystem::temp_directory_path() / "vorn-bench-store.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first load.
  std::ofstream(path, std::ios::binary) << encodeJSON(file);
  for (auto _ : state) {
    // Each round opens and parses the file again. The space asked for is the one written into the
    // file above.
    auto loaded = VoiceprintStoreFile::load(path, VoiceprintStoreFile::currentSpace);
    benchmark::DoNotOptimize(loaded);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadVoiceprintFile)->Arg(50);

}  // namespace
