/*
 * Checks the Markdown document or the error text that the meeting export tool returns for given
 * JSON arguments. The first test hands expectTable rows of a case name, the arguments and the
 * expected answer. The second builds fixture and tool itself, so that it can repeat its calls in
 * each zone of kZones. Meeting times are written as marks such as {M1}, because the printed time
 * depends on the zone.
 */
#include <gtest/gtest.h>

#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

// Headings sit one level deeper than in the text meeting_get returns: Decisions falls under
// Summary here, so it takes three marks instead of two.
const std::string kM1Summary =
    "## Summary\n\n**Pricing plan approved**\n\n> The team reviewed the new pricing plan.\n\n- \u2726 The plan is "
    "ready.\n\n### Decisions\n1. Ship the plan in August.\n\n### Action Items\n- [ ] Send the deck\nto everyone "
    "@Anna \u00b7 \u5468\u672b\n- [ ] Book the room\n- [x] Share the notes @Bob\n";
std::string pricingTranscript(bool timestamps) {
  std::string text = "## Transcript\n\n";
  for (int i = 0; i < 7; ++i) {
    // Lines start 9 seconds apart: i = 1 gives `00:09` with the padding zero, i = 6 gives `00:54`
    // without it. The minutes are fixed at 00, so the last start has to stay below 60 seconds.
    std::string stamp = timestamps ? " `00:" + std::string(i * 9 < 10 ? "0" : "") + std::to_string(i * 9) + "`" : "";
    // A blank line separates the paragraphs, but the last one ends in a single newline.
    text += "**Speaker 1**" + stamp + "\n" + (i == 6 ? "pricing wrap-up" : "more on pricing and discounts") + (i == 6 ? "\n" : "\n\n");
  }
  return text;
}

// The advice to pass include_transcript appears only where a transcript exists. 3A074B00 has none,
// so it gets the same answer with and without the flag.
TEST(MeetingExportTool, RendersTheDocumentOrSaysWhyNot) {
  expectTable(
      &MeetingExportTool::make,
      {
          {"summary without transcript", R"({"meeting_id":"3A074B9A"})",
           "# Weekly sync\n\n{M1} \u00b7 Duration 42:05 \u00b7 Zoom\n\n" + kM1Summary},
          {"no summary: the transcript exists, ask for it", R"({"meeting_id":"7C1D2E"})",
           "ERROR: Meeting `7C1D2E3F` has no summary yet, so without its transcript there is nothing to export. Call "
           "meeting_export again with include_transcript=true to export the transcript."},
          {"neither, still transcribing", R"({"meeting_id":"3A074B00","include_transcript":true})",
           "ERROR: Meeting `3A074B00` has neither a summary nor a transcript yet (still transcribing), so there is "
           "nothing to export."},
          {"neither, without the transcript asked for", R"({"meeting_id":"3A074B00"})",
           "ERROR: Meeting `3A074B00` has neither a summary nor a transcript yet (still transcribing), so there is "
           "nothing to export."},
          {"missing id", "{}", "ERROR: Missing `meeting_id`. Call meetings_list to find one."},
          {"id of another type", R"({"meeting_id":3})", "ERROR: Missing `meeting_id`. Call meetings_list to find one."},
          {"no such meeting", R"({"meeting_id":"ABCDEF"})",
           "ERROR: No meeting matches ID \"ABCDEF\". It may have been deleted from the Vorn library.\nCall "
           "meetings_list to see what is available."},
      });
}

TEST(MeetingExportTool, TranscriptOptions) {
  // The meta line of an export names the conversation's time, read from the process's zone.
  for (const auto& zone : kZones) {
    ToolFixture fixture(zone);
    MCPTool tool = MeetingExportTool::make(fixture.provider);
    const std::string head = fixture.expand("# Pricing review\n\n{M2rec} \u00b7 Duration 1:05 \u00b7 Imported\n\n");
    EXPECT_EQ(fixture.call(tool, R"({"meeting_id":"7C1D2E","include_transcript":true})"),
              head + pricingTranscript(true)) << zone;
    // The strings "true" and "false" work as flags too.
    EXPECT_EQ(fixture.call(tool, R"({"meeting_id":"7C1D2E","include_transcript":"true","include_timestamps":"false"})"),
              head + pricingTranscript(false)) << zone;
    // The number 0 is not read as false: timestamps stay on, as they do when the flag is left out.
    EXPECT_EQ(fixture.call(tool, R"({"meeting_id":"7C1D2E","include_transcript":true,"include_timestamps":0})"),
              head + pricingTranscript(true)) << zone;
  }
}

}  // namespace
}  // namespace vorn::test
