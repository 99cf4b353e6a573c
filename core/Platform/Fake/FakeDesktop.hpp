#pragma once
// In-memory desktop services for tests: the audio process list, power assertions, window
// server, running applications, key-event sink and privacy service, each a plain value
// to set, with counters and records where a test needs to see how it was asked. Fields
// may be changed only while no other thread asks the fake.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/AudioProcessList.hpp"
#include "Platform/Clock.hpp"
#include "Platform/KeyEventSink.hpp"
#include "Platform/PowerAssertions.hpp"
#include "Platform/PrivacyService.hpp"
#include "Platform/RunningApplications.hpp"
#include "Platform/WindowServer.hpp"

namespace vorn {

class FakeAudioProcessList final : public AudioProcessList {
 public:
  std::optional<std::vector<AudioProcessRecord>> records = std::vector<AudioProcessRecord>{};
  AudioStreamSurvey survey;
  mutable std::atomic<int> queries = 0;

  std::optional<std::vector<AudioProcessRecord>> processes() const override {
    ++queries;
    return records;
  }
  AudioStreamSurvey streams() const override { return survey; }
};

class FakePowerAssertions final : public PowerAssertions {
 public:
  std::optional<std::vector<PowerAssertionRecord>> records = std::vector<PowerAssertionRecord>{};

  std::optional<std::vector<PowerAssertionRecord>> assertions() const override { return records; }
};

class FakeWindowServer final : public WindowServer {
 public:
  std::optional<std::vector<WindowRecord>> windows = std::vector<WindowRecord>{};
  std::optional<ScreenFrame> screen;
  mutable std::atomic<int> windowQueries = 0;

  std::optional<std::vector<WindowRecord>> onScreenWindows() const override {
    ++windowQueries;
    return windows;
  }
  std::optional<ScreenFrame> mainScreenFrame() const override { return screen; }
};

class FakeRunningApplications final : public RunningApplications {
 public:
  // pid → identifier; a pid mapped to none runs without an identifier.
  std::map<std::int32_t, std::optional<std::string>> applications;
  // application name → identifier; a name not listed gives none.
  std::map<std::string, std::string, std::less<>> names;

  std::optional<std::string> bundleIdentifier(std::int32_t pid) const override {
    std::lock_guard lock(mutex_);
    lookups_.push_back(pid);
    auto found = applications.find(pid);
    return found == applications.end() ? std::nullopt : found->second;
  }

  std::vector<std::int32_t> processIdentifiers(std::string_view bundleIdentifier) const override {
    std::lock_guard lock(mutex_);
    searches_.emplace_back(bundleIdentifier);
    std::vector<std::int32_t> pids;
    for (const auto& [pid, identifier] : applications) {
      if (identifier == bundleIdentifier) pids.push_back(pid);
    }
    return pids;
  }

  std::optional<std::string> bundleIdentifierForName(std::string_view applicationName) const override {
    std::lock_guard lock(mutex_);
    nameLookups_.emplace_back(applicationName);
    auto found = names.find(applicationName);
    return found == names.end() ? std::nullopt : std::optional<std::string>(found->second);
  }

  // The pids asked about by bundleIdentifier(), in order.
  std::vector<std::int32_t> lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }
  // The identifiers asked about by processIdentifiers(), in order.
  std::vector<std::string> searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
  }
  // The names asked about by bundleIdentifierForName(), in order.
  std::vector<std::string> nameLookups() const {
    std::lock_guard lock(mutex_);
    return nameLookups_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::int32_t> lookups_;
  mutable std::vector<std::string> searches_;
  mutable std::vector<std::string> nameLookups_;
};

class FakeKeyEventSink final : public KeyEventSink {
 public:
  struct Post {
    KeyEvent event;
    std::int32_t pid;
    ClockInstant at;  // the continuous clock in force when it was posted
    friend bool operator==(const Post&, const Post&) = default;
  };

  bool canMakeEvents = true;
  // Key-ups fail to be made while key-downs succeed, to show that no half press is sent.
  bool failKeyUp = false;

  std::optional<KeyEvent> makeKeyboardEvent(std::uint16_t keyCode, bool keyDown) const override {
    if (!canMakeEvents || (failKeyUp && !keyDown)) return std::nullopt;
    return KeyEvent{.keyCode = keyCode, .keyDown = keyDown, .flags = 0};
  }

  void postToPid(const KeyEvent& event, std::int32_t pid) const override {
    std::lock_guard lock(mutex_);
    posts_.push_back({event, pid, ContinuousClock::current().now()});
  }

  std::vector<Post> posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Post> posts_;
};

class FakePrivacyService final : public PrivacyService {
 public:
  bool trusted = false;
  std::optional<int> preflightAnswer = 2;
  std::optional<bool> requestAnswer;  // none: no request entry point

  bool isAccessibilityTrusted() const override { return trusted; }
  std::optional<int> preflight(std::string_view service) const override {
    std::lock_guard lock(mutex_);
    preflights_.emplace_back(service);
    return preflightAnswer;
  }
  std::optional<bool> request(std::string_view service) const override {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(service);
    return requestAnswer;
  }
  bool promptForAccessibilityTrust() const override {
    std::lock_guard lock(mutex_);
    ++prompts_;
    return trusted;
  }

  std::vector<std::string> preflights() const {
    std::lock_guard lock(mutex_);
    return preflights_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> preflights_;
  mutable std::vector<std::string> requests_;
  mutable int prompts_ = 0;
};

}  // namespace vorn
