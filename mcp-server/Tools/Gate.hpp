#pragma once
// The start-up verdict of the server, computed once: either the library is served, with
// the context every tool run receives, or it is blocked, with the reason written for the
// assistant (it may hold line breaks). Never re-evaluated: consent switched on or a
// library created later takes effect only after a restart. Immutable; main thread.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "Tools/ToolContext.hpp"

namespace vorn {

class Gate {
 public:
  // In this order, the first failure deciding: the consent switch (when off, the database
  // is not opened); the read-only open and the schema check; then the voiceprint file,
  // whose absence or unreadability never blocks (no voiceprints are known then).
  // `libraryDir` absent means the default library folder.
  static Gate evaluate(const std::optional<std::filesystem::path>& libraryDir);

  static Gate ready(ToolContext context) { return Gate(std::move(context)); }
  static Gate blocked(std::string reason) { return Gate(std::move(reason)); }

  // The served context; throws ToolError with the blocked reason, unchanged.
  const ToolContext& requireContext() const;
  // The blocked reason; null when the library is served.
  const std::string* blockedReason() const { return std::get_if<std::string>(&state_); }

 private:
  explicit Gate(std::variant<ToolContext, std::string> state) : state_(std::move(state)) {}
  std::variant<ToolContext, std::string> state_;
};

}  // namespace vorn
