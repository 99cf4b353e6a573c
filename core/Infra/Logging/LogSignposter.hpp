#pragma once
// The signposts of one log category: performance intervals and points of interest on the
// category's system-log channel. Made once per category by the log runtime; read-only
// afterwards and safe on any thread.

#include <string_view>

#include "Platform/SystemLog.hpp"

namespace vorn {

class LogSignposter {
 public:
  explicit LogSignposter(SystemLogChannel channel) : channel_(std::move(channel)) {}

  const SystemLogChannel& channel() const { return channel_; }

  SignpostID makeSignpostID() const { return SystemLog::current().makeSignpostID(channel_); }
  void beginInterval(std::string_view name, SignpostID id, std::string_view message) const {
    SystemLog::current().beginInterval(channel_, name, id, message);
  }
  void endInterval(std::string_view name, SignpostID id) const { SystemLog::current().endInterval(channel_, name, id); }
  void emitEvent(std::string_view name, SignpostID id, std::string_view message) const {
    SystemLog::current().emitEvent(channel_, name, id, message);
  }

 private:
  SystemLogChannel channel_;
};

}  // namespace vorn
