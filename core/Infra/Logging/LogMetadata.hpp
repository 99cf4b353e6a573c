#pragma once
// The ordered key/value pairs of one log event. Keys are words written in the program;
// pairs keep the order in which they were written or added, duplicates included, and
// every log form follows that order. Plain value.
//
//   LogMetadata metadata{{"utterances", LogValue::count(42)}, {"ok", false}};
//   metadata.set("ok", true);   // replaces the first "ok" in place

#include <initializer_list>
#include <vector>

#include "Infra/Logging/LogStaticText.hpp"
#include "Infra/Logging/LogValue.hpp"

namespace vorn {

struct LogPair {
  LogStaticText key;
  LogValue value;

  friend bool operator==(const LogPair&, const LogPair&) = default;
};

class LogMetadata {
 public:
  LogMetadata() = default;
  LogMetadata(std::initializer_list<LogPair> pairs) : pairs_(pairs) {}

  // Replaces the value of the first pair with an equal key, keeping its position;
  // appends the pair when no key is equal.
  void set(LogStaticText key, LogValue value);

  bool isEmpty() const { return pairs_.empty(); }
  const std::vector<LogPair>& pairs() const { return pairs_; }

  friend bool operator==(const LogMetadata&, const LogMetadata&) = default;

 private:
  std::vector<LogPair> pairs_;
};

}  // namespace vorn
