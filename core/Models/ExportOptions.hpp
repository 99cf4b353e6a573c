#pragma once
// The user's export choices: which kind of file to write and which parts of a meeting go
// into it. Plain values. The user's defaults come from Prefs::exportDefaults().

#include <array>
#include <string>
#include <string_view>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

// Raw values "markdown", "txt", "audio"; fromRawValue<ExportFormat> matches them exactly.
enum class ExportFormat { markdown, txt, audio };

template <>
struct RawValues<ExportFormat> {
  static constexpr std::array<std::string_view, 3> texts{"markdown", "txt", "audio"};
};

// "Markdown" and "TXT" are fixed names; the audio format's name is localized.
std::string displayName(ExportFormat format);

struct ExportOptions {
  ExportFormat format;     // which file to write; the text renderers ignore it
  bool includeSummary;     // the summary section
  bool includeTranscript;  // the transcript section
  bool includeTimestamps;  // each utterance's start offset
  bool includeSpeakers;    // each utterance's speaker name
  friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};

}  // namespace vorn
