/*
 * Builds each text layout as a list of lines, in which an empty string stands for a blank line,
 * and turns the list into one string at the end. The Markdown layouts share two builders, one for
 * the opening of a summary and one for its headed sections, while the plain-text export and the
 * chat message lay out their own lines. normalized() is the last step of each layout, so builders
 * may add an empty line after a block without knowing whether anything follows. Absent parts add
 * no heading. Localised labels are looked up while the lines are built.
 */
#include "Engines/Export/ExportRenderer.hpp"

#include <cinttypes>
#include <cstdio>

#include "Infra/L10n/DateFormatting.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Platform/Locale.hpp"

namespace vorn::ExportRenderer {

namespace {

using Lines = std::vector<std::string>;

std::string L(std::string_view key) { return VornCoreL10n::string(key); }

void append(Lines& lines, const Lines& more) { lines.insert(lines.end(), more.begin(), more.end()); }

// Whole seconds only, the rest is cut off: 3,725,900 ms gives s = 3725 and so "1:02:05". Hours are
// neither padded nor wrapped at 24.
std::string hoursMinutesSeconds(std::int64_t ms) {
  const std::int64_t s = ms / 1000;
  char text[64];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600, (s / 60) % 60, s % 60);
  return text;
}

// Drops an empty line that would come first or right after another empty line, drops
// empty lines at the end, and ends the text with one "\n".
std::string normalized(const Lines& lines) {
  std::string out;
  bool lastWasEmpty = true;  // so that leading empty lines are dropped
  // The length of the output up to the last line with text. For "a", "", "", "b", "" the loop
  // builds "a\n\nb\n\n" and this stays at 5, so the resize below cuts the final blank line.
  size_t endOfContent = 0;
  for (const std::string& line : lines) {
    // Only a zero-length line counts as empty; one holding just spaces is kept as content.
    if (line.empty()) {
      if (lastWasEmpty) continue;
      lastWasEmpty = true;
      out += '\n';
    } else {
      lastWasEmpty = false;
      out += line;
      out += '\n';
      endOfContent = out.size();
    }
  }
  out.resize(endOfContent);
  // Without any content the result is still one line break, which keeps the promise that the text
  // ends in "\n".
  if (out.empty()) return "\n";
  return out;
}

// Tries the user's locale first, then the fixed en_US_POSIX, and settles for an empty string, so a
// date that cannot be formatted never stops an export.
std::string formatStart(Date date) {
  constexpr std::string_view kPattern = "yyyy-MM-dd HH:mm";
  if (auto text = formatDate(date, kPattern, Locale::current().identifier())) return *text;
  return formatDate(date, kPattern, "en_US_POSIX").value_or("");
}

// Unlike timestamp(), leaves the minutes unpadded below one hour: 65,000 ms is "1:05" here and
// "01:05" there.
std::string duration(std::int64_t ms) {
  if (ms >= 3'600'000) return hoursMinutesSeconds(ms);
  char text[48];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, ms / 60'000, (ms / 1000) % 60);
  return text;
}

std::string metaLine(const Meeting& meeting) {
  return formatStart(meeting.startedAt) + " · " + L("Duration") + " " + duration(meeting.durationMs) + " · " +
         displayName(meeting.source);
}

// The headline, overview and takeaways that stand above the first section heading. Each block
// brings its own closing empty line.
Lines summaryLead(const SummaryDoc& doc) {
  Lines lines;
  if (!doc.headline.empty()) {
    lines.push_back("**" + doc.headline + "**");
    lines.emplace_back();
  }
  // Trimming serves only this test, which keeps a blank overview from leaving a bare quote mark.
  // The text itself is written untrimmed.
  if (!detail::trimmed(doc.overview, detail::TrimSet::blanksAndLineBreaks).empty()) {
    lines.push_back("> " + doc.overview);
    lines.emplace_back();
  }
  if (!doc.takeaways.empty()) {
    for (const auto& takeaway : doc.takeaways) lines.push_back("- ✦ " + takeaway.text);
    lines.emplace_back();
  }
  return lines;
}

// `h` is the heading marker, passed in because the same sections sit at different depths: "##" in
// summaryMarkdown(), "###" below the "## " summary heading in markdown(). Action items come from
// the argument, not from `doc`.
Lines summarySections(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems, std::string_view h) {
  const std::string heading = std::string(h) + " ";
  Lines lines;
  for (const auto& topic : doc.topics) {
    lines.push_back(heading + topic.title);
    for (const auto& group : topic.groups) {
      if (group.title) lines.push_back("**" + *group.title + "**");
      for (const auto& point : group.points) {
        // The explicit std::string() gives both branches one type. A label "Cost" with the text
        // "two days" becomes "- **Cost**:two days"; without a label only the text follows the
        // dash.
        lines.push_back("- " + (point.label ? "**" + *point.label + "**:" : std::string()) + point.text);
      }
    }
    lines.emplace_back();
  }
  if (!doc.decisions.empty()) {
    lines.push_back(heading + L("Decisions"));
    for (size_t i = 0; i < doc.decisions.size(); ++i) {
      lines.push_back(std::to_string(i + 1) + ". " + doc.decisions[i].text);
    }
    lines.emplace_back();
  }
  if (!actionItems.empty()) {
    lines.push_back(heading + L("Action Items"));
    for (const auto& item : actionItems) {
      // A finished item with an assignee and a due text reads "- [x] Send notes @QA · Friday".
      std::string line = std::string("- [") + (item.done ? "x" : " ") + "] " + item.text;
      if (item.assignee) line += " @" + *item.assignee;
      if (item.due) line += " · " + *item.due;
      lines.push_back(std::move(line));
    }
    lines.emplace_back();
  }
  if (!doc.openQuestions.empty()) {
    lines.push_back(heading + L("Open Questions"));
    for (const auto& question : doc.openQuestions) lines.push_back("- " + question.text);
    lines.emplace_back();
  }
  if (!doc.glossary.empty()) {
    lines.push_back(heading + L("Glossary"));
    for (const auto& term : doc.glossary) lines.push_back("- **" + term.term + "**:" + term.definition);
    lines.emplace_back();
  }
  return lines;
}

}  // namespace

std::string timestamp(std::int64_t ms) {
  if (ms >= 3'600'000) return hoursMinutesSeconds(ms);
  const std::int64_t minutes = ms / 60'000;
  // Seconds left after the whole minutes: 125,500 ms gives 2 minutes and 125 - 120 = 5, so
  // "02:05". Since fractions are cut off, 3,599,999 ms is still "59:59".
  const std::int64_t seconds = ms / 1000 - minutes * 60;
  char text[48];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64, minutes, seconds);
  return text;
}

std::string summaryBody(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems, std::string_view headingLevel) {
  Lines lines = summaryLead(doc);
  append(lines, summarySections(doc, actionItems, headingLevel));
  return normalized(lines);
}

std::string summaryMarkdown(std::string_view title, const SummaryDoc& doc, const std::vector<ActionItem>& actionItems) {
  // The title line is always present, so an empty summary still gives a document with its heading.
  Lines lines = {"# " + std::string(title), ""};
  append(lines, summaryLead(doc));
  append(lines, summarySections(doc, actionItems, "##"));
  return normalized(lines);
}

std::string markdown(const Meeting& meeting, const Transcript* transcript, const SummaryDoc* doc,
                     const std::vector<ActionItem>& actionItems, const ExportOptions& options) {
  Lines lines = {"# " + meeting.title, "", metaLine(meeting), ""};
  // Action items are printed only as part of the summary; with the option off or a null `doc` they
  // are left out too.
  if (options.includeSummary && doc) {
    lines.push_back("## " + L("Summary"));
    lines.emplace_back();
    append(lines, summaryLead(*doc));
    append(lines, summarySections(*doc, actionItems, "###"));
  }
  if (options.includeTranscript && transcript) {
    lines.push_back("## " + L("Transcript"));
    lines.emplace_back();
    for (const auto& utterance : transcript->utterances) {
      // Echoed and deleted lines are not content and stay out of the export.
      if (!utterance.isContent()) continue;
      std::string prefix;
      if (options.includeSpeakers) {
        // A speaker ID that the transcript does not know drops the name but keeps the line.
        if (const Speaker* speaker = transcript->speaker(utterance.speakerID)) prefix += "**" + speaker->name + "** ";
      }
      if (options.includeTimestamps) {
        prefix += '`';
        prefix += timestamp(utterance.startMs);
        prefix += "` ";
      }
      // Each part of the prefix ends in a space, which the trim removes. The prefix is a line of
      // its own above the text, such as "**Host** `02:05`"; with both options off no such line is
      // written.
      if (!prefix.empty()) lines.emplace_back(detail::trimmed(prefix, detail::TrimSet::blanks));
      lines.push_back(utterance.displayText());
      lines.emplace_back();
    }
  }
  return normalized(lines);
}

std::string plainText(const Meeting& meeting, const Transcript* transcript, const SummaryDoc* doc,
                      const std::vector<ActionItem>& actionItems, const ExportOptions& options) {
  Lines lines = {meeting.title, metaLine(meeting), ""};
  if (options.includeSummary && doc) {
    lines.push_back(L("[Summary]"));
    if (!doc->headline.empty()) lines.push_back(doc->headline);
    // Added without a check: an empty overview is just a blank line, which normalized() keeps
    // single.
    lines.push_back(doc->overview);
    for (const auto& takeaway : doc->takeaways) lines.push_back("  ✦ " + takeaway.text);
    for (const auto& topic : doc->topics) {
      lines.push_back(topic.title);
      for (const auto& group : topic.groups) {
        if (group.title) lines.push_back("  " + *group.title);
        for (const auto& point : group.points) {
          lines.push_back("  - " + (point.label ? *point.label + ":" : std::string()) + point.text);
        }
      }
    }
    if (!doc->decisions.empty()) {
      lines.push_back(L("Decisions"));
      for (size_t i = 0; i < doc->decisions.size(); ++i) {
        lines.push_back("  " + std::to_string(i + 1) + ". " + doc->decisions[i].text);
      }
    }
    if (!actionItems.empty()) {
      lines.push_back(L("Action Items"));
      for (const auto& item : actionItems) {
        std::string line = "  - " + item.text;
        if (item.assignee) line += " @" + *item.assignee;
        if (item.due) line += " · " + *item.due;
        lines.push_back(std::move(line));
      }
    }
    if (!doc->openQuestions.empty()) {
      lines.push_back(L("Open Questions"));
      for (const auto& question : doc->openQuestions) lines.push_back("  - " + question.text);
    }
    // The only empty line the summary block adds on purpose; its sections follow each other
    // directly and are set apart by indentation.
    lines.emplace_back();
  }
  if (options.includeTranscript && transcript) {
    lines.push_back(L("[Transcript]"));
    for (const auto& utterance : transcript->utterances) {
      if (!utterance.isContent()) continue;
      std::string line;
      // Here the time comes before the speaker, on the same line as the text: "[02:05]
      // Host:Hello".
      if (options.includeTimestamps) {
        line += '[';
        line += timestamp(utterance.startMs);
        line += "] ";
      }
      if (options.includeSpeakers) {
        if (const Speaker* speaker = transcript->speaker(utterance.speakerID)) line += speaker->name + ":";
      }
      line += utterance.displayText();
      lines.push_back(std::move(line));
    }
  }
  return normalized(lines);
}

std::string groupMessage(std::string_view title, const SummaryDoc& doc, const std::vector<ActionItem>& actionItems) {
  // The title is used only when there is no headline; the two never appear together.
  Lines lines = {doc.headline.empty() ? std::string(title) : doc.headline};
  if (!doc.takeaways.empty()) {
    // Sections here open with an empty line instead of closing with one, so an absent section
    // leaves no gap.
    lines.emplace_back();
    lines.push_back(L("Decided") + "：");
    // Takes the first three in stored order and drops the rest without a hint in the message.
    for (size_t i = 0; i < doc.takeaways.size() && i < 3; ++i) lines.push_back("· " + doc.takeaways[i].text);
  }
  if (!actionItems.empty()) {
    lines.emplace_back();
    lines.push_back(L("Action Items") + "：");
    for (const auto& item : actionItems) {
      // The assignee is always shown, with a localised placeholder when there is none: "· Send
      // notes — QA（Friday）".
      std::string line = "· " + item.text + " — " + (item.assignee ? *item.assignee : L("Unassigned"));
      if (item.due) line += "（" + *item.due + "）";
      lines.push_back(std::move(line));
    }
  }
  if (!doc.openQuestions.empty()) {
    lines.emplace_back();
    lines.push_back(L("Unresolved") + "：");
    for (size_t i = 0; i < doc.openQuestions.size() && i < 2; ++i) lines.push_back("· " + doc.openQuestions[i].text);
  }
  return normalized(lines);
}

}  // namespace vorn::ExportRenderer
