/*
 * Finds an option's value in two passes, the separate form before the "=" form.
 */
#include "Protocol/CommandLine.hpp"

namespace vorn::CommandLine {

std::optional<std::string> argument(const std::vector<std::string>& arguments, std::string_view name) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (i + 1 < arguments.size()) return arguments[i + 1];
    // A last-place name still leaves the second pass its turn: {"--a=1", "--a"} gives "1".
    break;
  }
  std::string prefix = std::string(name) + "=";
  for (const auto& argument : arguments) {
    if (argument.starts_with(prefix)) return argument.substr(prefix.size());
  }
  return std::nullopt;
}

}  // namespace vorn::CommandLine
