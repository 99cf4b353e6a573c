#pragma once
// Everything the logger sends, for tests that assert on log events: a recording system
// log in force, and the rolling file switched on in a temporary folder, so a test sees
// both what every event reaches and what is persisted. The configuration in force before
// is put back afterwards. Each system-log message also keeps the host time it was logged
// at: a count the capture logs says how much it lost, and when it logged it says where.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"
#include "Platform/HostClock.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

class LogCapture {
 public:
  // A system-log message and the host clock's tick count when it was logged.
  struct Timed {
    std::uint64_t hostTime;
    std::string text;
  };

  LogCapture() : saved_(VornLog::configuration()) {
    VornLog::configure(LogConfiguration{LogHost::tests, true, false, temp_ / "logs", 1 << 20});
  }
  ~LogCapture() { VornLog::configure(saved_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The system-log messages ("event meeting=ABCD1234 key=value …") of one category.
  std::vector<std::string> messages(std::string_view category) const {
    std::vector<std::string> texts;
    for (const auto& message : systemLog_.messages()) {
      if (message.channel.category == category) texts.push_back(message.text);
    }
    return texts;
  }
  std::vector<FakeSystemLog::Message> allMessages() const { return systemLog_.messages(); }
  // The same messages with the host time each was logged at.
  std::vector<Timed> timedMessages(std::string_view category) const { return timing_.of(category); }

  // The persisted lines, as written.
  std::string file() const { return readFile(temp_ / "logs" / "vorn.jsonl"); }

 private:
  // Hands everything to the fake, noting the host time of each message beside it.
  class Timing final : public SystemLog {
   public:
    explicit Timing(FakeSystemLog& into) : into_(into) {}
    bool isEnabled(const SystemLogChannel& channel, SystemLogType type) const override {
      return into_.isEnabled(channel, type);
    }
    void log(const SystemLogChannel& channel, SystemLogType type, std::string_view message) override {
      const std::uint64_t now = HostClock::current().now();
      std::lock_guard guard(lock_);
      logged_.push_back({now, channel.category, std::string(message)});
      into_.log(channel, type, message);
    }
    SignpostID makeSignpostID(const SystemLogChannel& channel) override { return into_.makeSignpostID(channel); }
    void beginInterval(const SystemLogChannel& channel, std::string_view name, SignpostID id,
                       std::string_view message) override {
      into_.beginInterval(channel, name, id, message);
    }
    void endInterval(const SystemLogChannel& channel, std::string_view name, SignpostID id) override {
      into_.endInterval(channel, name, id);
    }
    void emitEvent(const SystemLogChannel& channel, std::string_view name, SignpostID id,
                   std::string_view message) override {
      into_.emitEvent(channel, name, id, message);
    }

    std::vector<Timed> of(std::string_view category) const {
      std::lock_guard guard(lock_);
      std::vector<Timed> found;
      for (const Entry& entry : logged_) {
        if (entry.category == category) found.push_back({entry.hostTime, entry.text});
      }
      return found;
    }

   private:
    struct Entry {
      std::uint64_t hostTime;
      std::string category;
      std::string text;
    };
    FakeSystemLog& into_;
    mutable std::mutex lock_;
    std::vector<Entry> logged_;
  };

  TempFolder temp_;
  FakeSystemLog systemLog_;
  Timing timing_{systemLog_};
  ScopedSystemLog scope_{timing_};
  LogConfiguration saved_;
};

}  // namespace vorn::testing
