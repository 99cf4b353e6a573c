#pragma once
// A speaker engine for tests that answers what the test scripted, when the test says so.
// Every call asks the answer functions at the moment it is made; with hold() set, calls
// first wait (parked, for Parking::waitUntilIdle) until release() lets them through or
// their task is cancelled, which ends the call with CancellationError as a real engine
// would. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Engines/SpeakerSeparationEngine.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/TaskContext.hpp"

namespace vorn::testing {

// A 4-dimensional embedding with 1 at `k`.
inline Embedding basis(std::size_t k, std::size_t dimension = 4) {
  Embedding e(dimension, 0.0f);
  e[k % dimension] = 1.0f;
  return e;
}

class ScriptedSpeakerEngine final : public SpeakerSeparationEngine {
 public:
  using SpeakerSeparationEngine::separateSamples;
  using EmbeddingAnswer = std::function<Embedding(const std::filesystem::path&)>;
  using SeparationAnswer = std::function<SpeakerSeparation(const std::filesystem::path&, std::optional<int>, const Progress&)>;

  explicit ScriptedSpeakerEngine(std::string space = "scripted-space") : space_(std::move(space)) {}

  void answerEmbedding(EmbeddingAnswer answer) {
    std::lock_guard lock(mutex_);
    embeddingAnswer_ = std::move(answer);
  }
  void answerSeparation(SeparationAnswer answer) {
    std::lock_guard lock(mutex_);
    separationAnswer_ = std::move(answer);
  }
  // A separation that reports each of `progress` and returns `result`.
  void answerSeparation(SpeakerSeparation result, std::vector<double> progress = {}) {
    answerSeparation([result, progress](const auto&, auto, const Progress& report) {
      for (double p : progress) report(p);
      return result;
    });
  }

  // From now on calls wait for release().
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Lets `n` waiting or future calls through.
  void release(int n = 1) {
    std::lock_guard lock(mutex_);
    passes_ += n;
    changed_.notify_all();
  }
  // The calls waiting now.
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // The files embedding() was asked for, in order.
  std::vector<std::filesystem::path> embedded() const {
    std::lock_guard lock(mutex_);
    return embedded_;
  }
  int separations() const {
    std::lock_guard lock(mutex_);
    return separations_;
  }

  std::string embeddingSpace() const override { return space_; }

  SpeakerSeparation separateAudio(const std::filesystem::path& audio, std::optional<int> numSpeakers,
                                  const Progress& progress) override {
    SeparationAnswer answer;
    {
      std::lock_guard lock(mutex_);
      ++separations_;
      answer = separationAnswer_;
    }
    waitForPass();
    if (!answer) return {};
    return answer(audio, numSpeakers, progress);
  }
  SpeakerSeparation separateSamples(const std::vector<float>&, std::optional<int>, const Progress&) override {
    return {};
  }
  Embedding embedding(const std::filesystem::path& audio) override {
    EmbeddingAnswer answer;
    {
      std::lock_guard lock(mutex_);
      embedded_.push_back(audio);
      answer = embeddingAnswer_;
    }
    waitForPass();
    return answer ? answer(audio) : basis(0);
  }

 private:
  void waitForPass() {
    std::stop_token token = Cancellation::currentToken();
    std::unique_lock lock(mutex_);
    if (!holding_) return;
    ++waiting_;
    lock.unlock();
    bool passed;
    {
      Parking::Scope park([this, token] {
        std::lock_guard guard(mutex_);
        return passes_ > 0 || token.stop_requested();
      });
      lock.lock();
      passed = changed_.wait(lock, token, [this] { return passes_ > 0; });
      if (passed) {
        park.wake();  // taking the pass makes ready() false again, but this thread runs on
        --passes_;
      }
      --waiting_;
      lock.unlock();
    }
    if (!passed) throw CancellationError();
  }

  const std::string space_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  EmbeddingAnswer embeddingAnswer_;
  SeparationAnswer separationAnswer_;
  bool holding_ = false;
  int passes_ = 0;
  int waiting_ = 0;
  int separations_ = 0;
  std::vector<std::filesystem::path> embedded_;
};

}  // namespace vorn::testing
