/*
 * Maps a format to its display text; a value outside the three cases gives an empty string.
 */
#include "Models/ExportOptions.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

std::string displayName(ExportFormat format) {
  switch (format) {
    case ExportFormat::markdown: return "Markdown";
    case ExportFormat::txt: return "TXT";
    case ExportFormat::audio: return VornCoreL10n::string("Mixed audio (m4a)");
  }
  return {};
}

}  // namespace vorn
