/*
 * Checks the JSON form of a probe snapshot in both directions: encoding and decoding give back an
 * equal value, optional parts may be missing, and bad input ends in a single error type. The tests
 * share no state and build their snapshots or JSON texts in place.
 */
#include <gtest/gtest.h>

#include "DetectionTestSupport.hpp"
#include "Infra/JSON/JSONDecodingError.hpp"

namespace vorn {
namespace {

using testing::assertion;
using testing::process;
using Snapshot = MeetingProbeSnapshot;

TEST(MeetingProbeSnapshotTest, RoundTripsEveryFieldAndLeavesAbsentValuesOut) {
  // Mixes filled and absent optional values, a fractional width, a negative layer and zero sizes,
  // so a field that is dropped or rounded breaks the comparison below.
  const Snapshot full{
      .audioProcesses = {process("us.zoom.xos", 40, true, true, false)},
      .powerAssertions = {assertion("zoom.us", 40, "Zoom", "NoDisplaySleepAssertion", "us.zoom.xos"),
                          assertion("", 7, "", "NoIdleSleepAssertion")},
      .screenCaptureAttributions = std::vector<std::string>{"us.zoom.xos"},
      .windows = {{.ownerPID = 40, .layer = 96, .width = 1512.5, .height = 982, .title = "Zoom Meeting"},
                  {.ownerPID = 41, .layer = -20, .width = 0, .height = 0}},
      .screen = Snapshot::Screen{.width = 1512, .height = 982},
  };
  EXPECT_EQ(decodeJSON<Snapshot>(encodeJSON(full)), full);

  const std::string bare = encodeJSON(Snapshot{});
  // Pins the exact text: the three lists are written even when empty, while the absent screen and
  // attributions leave no key behind.
  EXPECT_EQ(bare, R"({"audioProcesses":[],"powerAssertions":[],"windows":[]})");
  EXPECT_EQ(decodeJSON<Snapshot>(bare), Snapshot{});

  // Absent and empty attributions mean different things and both survive.
  const Snapshot empty{.screenCaptureAttributions = std::vector<std::string>{}};
  EXPECT_NE(encodeJSON(empty).find(R"("screenCaptureAttributions":[])"), std::string::npos);
  EXPECT_EQ(decodeJSON<Snapshot>(encodeJSON(empty)).screenCaptureAttributions, std::vector<std::string>{});
  EXPECT_EQ(decodeJSON<Snapshot>(encodeJSON(Snapshot{})).screenCaptureAttributions, std::nullopt);
}

TEST(MeetingProbeSnapshotTest, DecodingFillsWhatMayBeMissing) {
  // Unknown keys are ignored at both levels, a null list reads as empty and a null screen as
  // absent. The missing input and output flags take the defaults of process().
  const Snapshot decoded = decodeJSON<Snapshot>(
      R"({"audioProcesses":[{"bundleID":"com.google.Chrome","pid":9,"isRunning":true,"extra":1}],)"
      R"("powerAssertions":null,"screen":null,"unknown":{"deep":[1,2]}})");
  EXPECT_EQ(decoded, (Snapshot{.audioProcesses = {process("com.google.Chrome", 9, true)}}));
  // A window without a title is accepted, unlike one without a layer, which the next test rejects.
  EXPECT_EQ(decodeJSON<Snapshot>(R"({"windows":[{"ownerPID":1,"layer":0,"width":2,"height":3}]})").windows,
            (std::vector<Snapshot::Window>{{.ownerPID = 1, .layer = 0, .width = 2, .height = 3}}));
  EXPECT_EQ(decodeJSON<Snapshot>("{}"), Snapshot{});
}

// Hostile or broken documents fail as one decode error that names where, never as a
// crash or a quietly wrong value.
TEST(MeetingProbeSnapshotTest, MalformedDocumentsFailWithOneClearError) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Row {
    const char* row;
    std::string json;
    // Text the error message must contain. The empty string is found in any message, so those rows
    // check only that the right error type is thrown.
    const char* mentions;
  };
  // The numeric rows guard against silent conversion: 4294967296 is 2^32 and would become 0 if cut
  // to 32 bits, and -2147483649 is one below the smallest 32-bit value. A pid written as 1.0 is
  // refused although its value is whole, and 1 doesn't pass for true.
  const Row rows[] = {
      {"process without isRunning", R"({"audioProcesses":[{"bundleID":"a","pid":1}]})", "isRunning"},
      {"window without layer", R"({"windows":[{"ownerPID":1,"width":2,"height":3}]})", "layer"},
      {"assertion without type", R"({"powerAssertions":[{"processName":"a","pid":1,"name":""}]})", "type"},
      {"screen without height", R"({"screen":{"width":2}})", "height"},
      {"pid written as 1.0", R"({"audioProcesses":[{"bundleID":"a","pid":1.0,"isRunning":true}]})", "pid"},
      {"pid past 32 bits", R"({"audioProcesses":[{"bundleID":"a","pid":4294967296,"isRunning":true}]})", "pid"},
      {"owner pid past 32 bits", R"({"windows":[{"ownerPID":-2147483649,"layer":0,"width":0,"height":0}]})",
       "ownerPID"},
      {"flag of the wrong type", R"({"audioProcesses":[{"bundleID":"a","pid":1,"isRunning":1}]})", "isRunning"},
      {"attributions not a list", R"({"screenCaptureAttributions":"us.zoom.xos"})", "screenCaptureAttributions"},
      {"list not a list", R"({"windows":{}})", "windows"},
      {"not an object", "[]", ""},
      {"deep nesting", R"({"windows":)" + deep + "}", ""},
      {"truncated", R"({"audioProcesses":[)", ""},
      {"binary", std::string("\xff\xfe{}\0", 5), ""},
  };
  for (const Row& row : rows) {
    try {
      decodeJSON<Snapshot>(row.json);
      // Reached only if decoding returned. An exception of another type isn't caught below and
      // fails the test as well.
      ADD_FAILURE() << row.row << ": decoded";
    } catch (const JSONDecodingError& error) {
      EXPECT_NE(std::string(error.what()).find(row.mentions), std::string::npos) << row.row << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace vorn
