/*
 * Messages go into one list and the three signpost calls pass through a shared helper into
 * another, each in the order the calls took the common lock. The two lists are separate, so how a
 * message and a signpost were interleaved isn't kept.
 */
#pragma once
// A SystemLog for tests that records everything it is handed: messages with their
// channel and type, and signpost begins, ends and points of interest. `enabled` decides
// what isEnabled reports (every type by default). Thread-safe; read the records once the
// logging threads are done.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/SystemLog.hpp"

namespace vorn {

class FakeSystemLog final : public SystemLog {
 public:
  struct Message {
    SystemLogChannel channel;
    SystemLogType type;
    std::string text;
    // Memberwise equality lets a test compare a whole recorded list with an expected one.
    friend bool operator==(const Message&, const Message&) = default;
  };
  enum class SignpostKind { begin, end, event };
  struct Signpost {
    SignpostKind kind;
    SystemLogChannel channel;
    std::string name;
    SignpostID id;
    std::string message;
    friend bool operator==(const Signpost&, const Signpost&) = default;
  };

  // Change this before logging threads start: isEnabled reads it under the lock, but a direct
  // write takes none.
  std::set<SystemLogType> enabled = {SystemLogType::debug, SystemLogType::info, SystemLogType::defaultType,
                                     SystemLogType::error, SystemLogType::fault};

  bool isEnabled(const SystemLogChannel&, SystemLogType type) const override {
    std::lock_guard guard(lock_);
    return enabled.count(type) != 0;
  }
  // Doesn't consult `enabled`: a message of a disabled type is still recorded if the caller sends
  // it.
  void log(const SystemLogChannel& channel, SystemLogType type, std::string_view message) override {
    std::lock_guard guard(lock_);
    messages_.push_back({channel, type, std::string(message)});
  }
  SignpostID makeSignpostID(const SystemLogChannel&) override {
    std::lock_guard guard(lock_);
    // Incremented first, so IDs run 1, 2, 3 across all channels.
    return SignpostID{++lastID_};
  }
  void beginInterval(const SystemLogChannel& channel, std::string_view name, SignpostID id,
                     std::string_view message) override {
    record(SignpostKind::begin, channel, name, id, message);
  }
  void endInterval(const SystemLogChannel& channel, std::string_view name, SignpostID id) override {
    // An end carries no message, so its record holds empty text.
    record(SignpostKind::end, channel, name, id, {});
  }
  void emitEvent(const SystemLogChannel& channel, std::string_view name, SignpostID id,
                 std::string_view message) override {
    record(SignpostKind::event, channel, name, id, message);
  }

  // Returns a copy, which later logging can't change.
  std::vector<Message> messages() const {
    std::lock_guard guard(lock_);
    return messages_;
  }
  std::vector<Signpost> signposts() const {
    std::lock_guard guard(lock_);
    return signposts_;
  }

 private:
  // Takes the non-recursive lock itself, so callers must not hold it. Begins and ends aren't
  // matched up.
  void record(SignpostKind kind, const SystemLogChannel& channel, std::string_view name, SignpostID id,
              std::string_view message) {
    std::lock_guard guard(lock_);
    signposts_.push_back({kind, channel, std::string(name), id, std::string(message)});
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex lock_;
  std::vector<Message> messages_;
  std::vector<Signpost> signposts_;
  std::uint64_t lastID_ = 0;
};

}  // namespace vorn
