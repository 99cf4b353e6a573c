/*
 * Turns the reason for refusing the library into the message that what() returns, and keeps the
 * reason itself for callers that need to branch on it or compare it.
 */
#include "Database/DatabaseAccessError.hpp"

namespace vorn {

namespace {

struct Describe {
  std::string operator()(const DatabaseAccessError::LibraryNotFound& e) const {
    return "Vorn library not found at " + e.path + ". Open the Vorn app once to create it.";
  }
  std::string operator()(const DatabaseAccessError::SchemaTooOld& e) const {
    // A database with no recorded schema reads as "schema empty".
    return "Vorn's database (schema " + e.found.value_or("empty") + ") is older than this vorn-mcp build (" +
           e.expected + ").\nOpen the Vorn app once to migrate it.";
  }
  std::string operator()(const DatabaseAccessError::SchemaTooNew& e) const {
    return "Vorn's database (schema " + e.found + ") is newer than this vorn-mcp build (" + e.expected +
           ").\nReinstall the MCP server from Vorn \u2192 Settings \u2192 MCP.";
  }
};

}  // namespace

// The base class is initialised first, so the message is built before reason is moved into the
// member.
DatabaseAccessError::DatabaseAccessError(Reason reason)
    : std::runtime_error(std::visit(Describe{}, reason)), reason_(std::move(reason)) {}

}  // namespace vorn
