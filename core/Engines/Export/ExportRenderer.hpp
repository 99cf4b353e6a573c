#pragma once
// Text layouts of a meeting and its summary: the Markdown and plain-text exports, the
// summary alone as a Markdown body or document, a short chat message, and time offsets.
//
// Pure functions: they never fail, keep no state and may be called from any thread.
// Texts from the meeting, transcript and summary are copied as they are (not trimmed, not
// escaped; a line break inside a text stays inside its line). Headings and labels are
// localization keys looked up through VornCoreL10n. Dates are formatted in the user's
// current locale (Locale::current()) and ICU's default time zone. Every result but
// timestamp() ends in exactly one "\n" and never holds two empty lines in a row.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Models/ExportOptions.hpp"
#include "Models/Meeting.hpp"
#include "Models/SummaryDoc.hpp"
#include "Models/Transcript.hpp"

namespace vorn::ExportRenderer {

// The Markdown export: "# " title, the meta line, then the summary (when
// options.includeSummary and `doc` is given) and the transcript (when
// options.includeTranscript and `transcript` is given). `transcript` and `doc` may be null.
std::string markdown(const Meeting& meeting, const Transcript* transcript, const SummaryDoc* doc,
                     const std::vector<ActionItem>& actionItems, const ExportOptions& options);

// The plain-text export of the same parts.
std::string plainText(const Meeting& meeting, const Transcript* transcript, const SummaryDoc* doc,
                      const std::vector<ActionItem>& actionItems, const ExportOptions& options);

// The summary as a Markdown body, its section headings marked with `headingLevel`
// (for example "##").
std::string summaryBody(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems,
                        std::string_view headingLevel);

// A Markdown document of the summary under "# " + title, sections under "##".
std::string summaryMarkdown(std::string_view title, const SummaryDoc& doc, const std::vector<ActionItem>& actionItems);

// A short chat message: the headline (or the title), at most three takeaways, every
// action item and at most two open questions.
std::string groupMessage(std::string_view title, const SummaryDoc& doc, const std::vector<ActionItem>& actionItems);

// An offset as "MM:SS" below one hour, else "H:MM:SS" (0 → "00:00", 3600000 → "1:00:00").
std::string timestamp(std::int64_t ms);

}  // namespace vorn::ExportRenderer
