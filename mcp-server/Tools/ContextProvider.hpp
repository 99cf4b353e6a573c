#pragma once
// How a tool obtains its ToolContext: a function without arguments that returns the
// context of the served library, or throws the ToolError of a blocked server. Every tool
// calls it first, before reading its arguments.

#include <functional>

namespace vorn {

struct ToolContext;
using ContextProvider = std::function<const ToolContext&()>;

}  // namespace vorn
