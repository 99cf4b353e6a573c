#pragma once
// An open signpost interval (VornLogger::beginInterval). end() closes it; only the first
// call has an effect, from any thread. Destroying an interval that is still open ends it,
// so an interval is never left open. Move-only; wrap it in a std::shared_ptr to end it
// from several owners.

#include <memory>
#include <mutex>
#include <optional>

#include "Infra/Logging/LogStaticText.hpp"
#include "Platform/SystemLog.hpp"

namespace vorn {

class LogSignposter;

class LogInterval {
 public:
  LogInterval(const LogSignposter& signposter, LogStaticText name, SignpostID id);
  ~LogInterval();
  LogInterval(LogInterval&&) noexcept = default;
  LogInterval& operator=(LogInterval&& other) noexcept;

  void end();
  bool isOpen() const;

 private:
  struct State {
    State(const LogSignposter* s, LogStaticText n, SignpostID id) : signposter(s), name(n), open(id) {}
    std::mutex lock;
    const LogSignposter* signposter;
    LogStaticText name;
    std::optional<SignpostID> open;
  };
  std::unique_ptr<State> state_;
};

}  // namespace vorn
