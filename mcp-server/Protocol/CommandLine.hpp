#pragma once
// The server's one command-line option, read the way the server always has: pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::CommandLine {

// The value of option `name` among all arguments (the program's path included): first
// the argument that follows the first argument equal to `name` (whatever it looks like;
// nothing when `name` is last); otherwise the rest of the first argument that begins with
// `name` followed by "=" (possibly empty). None when neither is there.
std::optional<std::string> argument(const std::vector<std::string>& arguments, std::string_view name);

}  // namespace vorn::CommandLine
