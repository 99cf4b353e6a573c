#pragma once
// The model packs installed under a models folder, as the diagnostics snapshot lists
// them: one entry per folder directly inside it (hidden ones too; symbolic links are not
// followed, so a link to a folder is no pack), named and versioned by the folder's
// "manifest.json", else by the folder's name with version "unknown" and 0 files, and
// measured on disk. Never fails: a folder that cannot be listed gives no packs.
// Synchronous, blocking file reads and a walk of every pack folder; any thread.

#include <filesystem>
#include <vector>

#include "Diagnostics/DiagnosticsSnapshot.hpp"

namespace vorn::ModelPackInventory {

// Sorted by name, compared as the code points of their canonical (NFC) forms; packs of
// equal names keep the order the folder was listed in.
std::vector<DiagnosticsSnapshot::ModelPackInfo> installed(const std::filesystem::path& modelsRoot);

}  // namespace vorn::ModelPackInventory
