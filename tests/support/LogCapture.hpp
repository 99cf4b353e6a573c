#pragma once
// Everything the logger sends, for tests that assert on log events: a recording system
// log in force, and the rolling file switched on in a temporary folder, so a test sees
// both what every event reaches and what is persisted. The configuration in force before
// is put back afterwards.

#include <string>
#include <vector>

#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

class LogCapture {
 public:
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

  // The persisted lines, as written.
  std::string file() const { return readFile(temp_ / "logs" / "vorn.jsonl"); }

 private:
  TempFolder temp_;
  FakeSystemLog systemLog_;
  ScopedSystemLog scope_{systemLog_};
  LogConfiguration saved_;
};

}  // namespace vorn::testing
