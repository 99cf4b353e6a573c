/*
 * Turns a tool into its list entry; the hints are the same constants for every tool, so a tool
 * that changes data could not be described without altering this code.
 */
#include "Protocol/MCPTool.hpp"

namespace vorn {

JSONValue MCPTool::listEntry() const {
  return JSONValue::object({
      {"name", name},
      {"title", title},
      {"description", description},
      {"inputSchema", inputSchema},
      {"annotations", JSONValue::object({
                          {"title", title},
                          {"readOnlyHint", true},
                          {"destructiveHint", false},
                          {"idempotentHint", true},
                          {"openWorldHint", false},
                      })},
  });
}

}  // namespace vorn
