#pragma once
// A voiceprint store on a "voiceprints" folder in a temporary folder, with a scripted
// engine, recordings made on demand, the log file in the same folder, and the means to
// run the main executor until background work has done what it can.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Infra/Concurrency/Parking.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Models/VoiceprintStoreFile.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Stores/VoiceprintStore.hpp"
#include "stores/ScriptedSpeakerEngine.hpp"
#include "support/Files.hpp"
#include "support/MediaFiles.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

namespace fs = std::filesystem;

// A voiceprint as a test writes it: a unit embedding, one sample or none.
inline Voiceprint makeVoiceprint(std::string name, Embedding embedding, bool withSample = true) {
  Voiceprint v;
  v.id = UUID::random();
  v.name = std::move(name);
  v.colorIndex = 1;
  v.embedding = embedding;
  v.sampleCount = 1;
  v.createdAt = Date{700000000};
  if (withSample) {
    v.samples = std::vector<Voiceprint::Sample>{
        Voiceprint::Sample{UUID::random(), Voiceprint::Source::reading, "", embedding, Date{700000000}, 6000, ""}};
  }
  return v;
}

// An embedding of unit length whose cosine with basis(0) is `similarity`.
inline Embedding atSimilarity(float similarity) {
  return {similarity, std::sqrt(1.0f - similarity * similarity), 0.0f, 0.0f};
}

class VoiceprintStoreTest : public ::testing::Test {
 protected:
  VoiceprintStoreTest() : savedLog_(VornLog::configuration()) {
    VornLog::configure(LogConfiguration{LogHost::tests, true, false, temp / "logs", 1 << 20});
  }
  ~VoiceprintStoreTest() override {
    settle();
    VornLog::configure(savedLog_);
  }

  std::shared_ptr<VoiceprintStore> makeStore() { return VoiceprintStore::make(engine, root); }
  // A store whose load of the library failed for a passing reason (`error`, EMFILE say);
  // later reads go through.
  std::shared_ptr<VoiceprintStore> makeStoreWithFailedLoad(int error) {
    FaultyFileIO io;
    io.failReadAt = 1;
    io.error = error;
    ScopedFileIO scoped(io);
    return makeStore();
  }

  // A 16-bit mono WAV of `ms` milliseconds at `rate` under the temporary folder.
  fs::path recording(const std::string& name, std::int64_t ms, int rate = 16000) const {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(ms * rate / 1000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 7) % 20000);
    writeWav16(temp / "audio" / name, rate, 1, samples);
    return temp / "audio" / name;
  }

  // Runs the main executor until `task` has ended.
  template <class T>
  void finish(const Task<T>& task) {
    for (int round = 0; !task.isFinished(); ++round) {
      ASSERT_LT(round, 10000) << "the task never ended";
      SerialExecutor::main().drain();
      ASSERT_TRUE(Parking::waitUntilIdle());
    }
    SerialExecutor::main().drain();
  }

  // Runs the main executor until no background work can go on by itself.
  static void settle() {
    do {
      ASSERT_TRUE(Parking::waitUntilIdle());
    } while (SerialExecutor::main().drain() > 0);
  }

  // The names in a folder, sorted; empty when it does not exist.
  static std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string storeBytes() const { return readFile(root / "store.json"); }
  nlohmann::json storeJSON() const { return nlohmann::json::parse(storeBytes()); }

  // Writes a library file of `space` with `list`, as the store would.
  void writeLibrary(const std::vector<Voiceprint>& list, const std::string& space = "scripted-space") const {
    writeFile(root / "store.json", encodeJSON(VoiceprintStoreFile{space, list}, {.sortedKeys = true}));
  }

  // The lines of the log file with `event`.
  std::vector<nlohmann::json> logged(const std::string& event) const {
    std::vector<nlohmann::json> lines;
    const std::string text = readFile(temp / "logs" / "vorn.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
      if (!line.is_discarded() && line.value("event", "") == event) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

  TempFolder temp;
  fs::path root = temp / "voiceprints";
  std::shared_ptr<ScriptedSpeakerEngine> engine = std::make_shared<ScriptedSpeakerEngine>();

 private:
  LogConfiguration savedLog_;
};

}  // namespace vorn::testing
