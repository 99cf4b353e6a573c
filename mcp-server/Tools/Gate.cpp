/*
 * Decides whether the library can be served and keeps either the ready context or the reason for
 * refusal. evaluate runs its checks in order and returns at the first one that blocks;
 * requireContext later hands out the context or throws the stored reason.
 */
#include "Tools/Gate.hpp"

#include "Database/DatabaseAccessError.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Infra/VornPaths.hpp"
#include "Models/VoiceprintStoreFile.hpp"
#include "Protocol/MCPTool.hpp"

namespace vorn {

Gate Gate::evaluate(const std::optional<std::filesystem::path>& libraryDir) {
  try {
    MCPConsent::authorize(libraryDir);
  } catch (const MCPConsent::ConsentError& error) {
    return blocked(error.what());
  }

  std::optional<AppDatabase> db;
  try {
    db = AppDatabase::readOnly(libraryDir);
    db->verifySchemaCompatibility();
  } catch (const DatabaseAccessError& error) {
    return blocked(error.what());
  } catch (const std::exception& error) {
    // Other standard exceptions carry no text meant for the assistant, so theirs is wrapped with
    // advice.
    return blocked(std::string("Vorn's library could not be opened: ") + error.what() +
                   ". Open the Vorn app once, then retry.");
  }

  std::filesystem::path folder = libraryDir ? *libraryDir : VornPaths::applicationSupport();
  auto voiceprints = VoiceprintStoreFile::load(folder / "voiceprints" / "store.json", VoiceprintStoreFile::currentSpace);
  return ready(ToolContext{std::move(*db), voiceprints ? std::move(*voiceprints) : std::vector<Voiceprint>{},
                           Calendar::current()});
}

const ToolContext& Gate::requireContext() const {
  if (const auto* reason = std::get_if<std::string>(&state_)) throw ToolError(*reason);
  // The reference points into this Gate, which must outlive its use.
  return std::get<ToolContext>(state_);
}

}  // namespace vorn
