// Saving a re-transcription of a 3-hour meeting (3,000 utterances with word timings) over
// a generation that carries 200 user revisions, on a library on disk; and loading it back.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Database/AppDatabase.hpp"

namespace {

using namespace vorn;

constexpr int kUtterances = 3000;
constexpr std::int64_t kLineMs = 3600;  // 3 hours / 3,000 lines

// Must hold exactly 20 entries, the modulus used when words are picked.
const char* const kWords[] = {"we",    "should", "ship",   "the",  "release", "on",     "friday",
                              "预算",  "需要",   "再",     "确认", "roadmap", "review", "customer",
                              "feedback", "next", "quarter", "会议", "结论",   "好的"};

// The transcript as a recogniser would deliver it, every line shifted by `shiftMs`.
Transcript threeHourTranscript(std::int64_t shiftMs) {
  Transcript t;
  for (int i = 0; i < 4; ++i)
    t.speakers.push_back(Speaker{UUID::random(), "Speaker " + std::to_string(i + 1), i == 0, i, i, std::nullopt,
                                 std::nullopt});
  t.utterances.reserve(kUtterances);
  for (int i = 0; i < kUtterances; ++i) {
    Utterance u;
    // Fresh identifiers on each call: two transcripts share wording and near-equal times, but no
    // ids.
    u.id = UUID::random();
    u.speakerID = t.speakers[i % 4].id;
    u.startMs = i * kLineMs + shiftMs;
    u.endMs = u.startMs + kLineMs - 200;
    u.asrConfidence = 0.9;
    u.lang = "zh";
    std::int64_t at = u.startMs;
    for (int w = 0; w < 12; ++w) {
      std::string word = kWords[(i * 7 + w * 3) % 20];
      if (!u.rawText.empty()) u.rawText += ' ';
      u.rawText += word;
      // Words last 250 ms and start 280 ms apart, so the twelfth ends at 11 × 280 + 250 = 3,330
      // ms, inside the 3,400 ms line.
      u.words.push_back(Word{UUID::random(), word, at, at + 250, 0.85});
      at += 280;
    }
    t.utterances.push_back(std::move(u));
  }
  return t;
}

// A temporary library holding one meeting with its edits. The folder is declared before db because
// members are initialised in that order and db opens inside it.
struct Library {
  std::filesystem::path folder;
  AppDatabase db;
  UUID meeting = UUID::random();

  Library() : folder(makeFolder()), db(AppDatabase::onDisk(folder)) {
    Meeting m;
    m.id = meeting;
    m.title = "Quarterly planning";
    m.startedAt = m.createdAt = Date::now();
    db.insertMeeting(m);
    db.saveTranscript(threeHourTranscript(0), meeting);
    // Read back so that the edits use the ids as stored.
    Transcript saved = *db.loadTranscript(meeting);
    for (int i = 0; i < 200; ++i) {
      // Every 15th line is edited: 0, 15, up to 2985.
      const Utterance& u = saved.utterances[i * (kUtterances / 200)];
      db.editUtterance(meeting, u.id, u.rawText + " (checked)");
    }
  }
  ~Library() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  static std::filesystem::path makeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-transcript-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer.
    return mkdtemp(pattern.data());
  }
};

void BM_SaveTranscript3h200Revisions(benchmark::State& state) {
  Library library;
  // The same wording, 50 ms later than the stored lines.
  Transcript next = threeHourTranscript(50);
  std::int64_t migrated = 0;
  for (auto _ : state) {
    // The first pass replaces the edited transcript; later passes save over the result of the one
    // before.
    auto report = library.db.saveTranscript(next, library.meeting);
    migrated = report.migrated;
  }
  state.counters["migrated"] = static_cast<double>(migrated);
}
BENCHMARK(BM_SaveTranscript3h200Revisions)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadTranscript3h(benchmark::State& state) {
  Library library;
  for (auto _ : state) benchmark::DoNotOptimize(library.db.loadTranscript(library.meeting));
}
BENCHMARK(BM_LoadTranscript3h)->Unit(benchmark::kMillisecond);

}  // namespace
