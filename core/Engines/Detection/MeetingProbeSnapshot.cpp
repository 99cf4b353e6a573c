/*
 * Converts a probe snapshot to JSON and back, with one encode and decode pair per nested type and
 * one for the whole. The outer pair hands its lists and its screen to the element codings, so a
 * change to a nested type's keys changes the snapshot's form as well. Each key is spelled once in
 * the encoder and once in the decoder, and the two must stay equal for a snapshot to survive the
 * round trip. Decoding either tolerates a gap, through `optional`, or insists on the key, through
 * `required`.
 */
#include "Engines/Detection/MeetingProbeSnapshot.hpp"

namespace vorn {

using Snapshot = MeetingProbeSnapshot;

void JsonCoding<Snapshot::AudioProcess>::encode(JsonWriter& out, const Snapshot::AudioProcess& p) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("bundleID", p.bundleID);
    o.field("pid", p.pid);
    o.field("isRunning", p.isRunning);
    o.field("isRunningInput", p.isRunningInput);
    o.field("isRunningOutput", p.isRunningOutput);
  });
}

Snapshot::AudioProcess JsonCoding<Snapshot::AudioProcess>::decode(const JsonReader& in) {
  const auto o = in.object();
  return {.bundleID = o.required<std::string>("bundleID"),
          .pid = o.required<std::int32_t>("pid"),
          .isRunning = o.required<bool>("isRunning"),
          .isRunningInput = o.optional<bool>("isRunningInput").value_or(false),
          .isRunningOutput = o.optional<bool>("isRunningOutput").value_or(false)};
}

void JsonCoding<Snapshot::PowerAssertion>::encode(JsonWriter& out, const Snapshot::PowerAssertion& a) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("processName", a.processName);
    o.field("pid", a.pid);
    // An absent identifier leaves no key behind, and `decode` reads the missing key back as
    // absent, so the value survives the round trip.
    o.field("bundleID", a.bundleID);
    o.field("name", a.name);
    o.field("type", a.type);
  });
}

Snapshot::PowerAssertion JsonCoding<Snapshot::PowerAssertion>::decode(const JsonReader& in) {
  const auto o = in.object();
  // An assertion without a description must still carry "name" as an empty string; leaving the key
  // out fails the decode.
  return {.processName = o.required<std::string>("processName"),
          .pid = o.required<std::int32_t>("pid"),
          .bundleID = o.optional<std::string>("bundleID"),
          .name = o.required<std::string>("name"),
          .type = o.required<std::string>("type")};
}

void JsonCoding<Snapshot::Window>::encode(JsonWriter& out, const Snapshot::Window& w) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("ownerPID", w.ownerPID);
    o.field("layer", w.layer);
    o.field("width", w.width);
    o.field("height", w.height);
    o.field("title", w.title);
  });
}

Snapshot::Window JsonCoding<Snapshot::Window>::decode(const JsonReader& in) {
  const auto o = in.object();
  return {.ownerPID = o.required<std::int32_t>("ownerPID"),
          .layer = o.required<std::int64_t>("layer"),
          .width = o.required<double>("width"),
          .height = o.required<double>("height"),
          .title = o.optional<std::string>("title")};
}

void JsonCoding<Snapshot::Screen>::encode(JsonWriter& out, const Snapshot::Screen& s) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("width", s.width);
    o.field("height", s.height);
  });
}

Snapshot::Screen JsonCoding<Snapshot::Screen>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Sizes are taken as given: the test for a positive width and height belongs to the probe, not
  // to decoding, so a stored 0 by 0 comes back as a present screen with area 0.
  return {.width = o.required<double>("width"), .height = o.required<double>("height")};
}

void JsonCoding<Snapshot>::encode(JsonWriter& out, const Snapshot& s) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("audioProcesses", s.audioProcesses);
    o.field("powerAssertions", s.powerAssertions);
    o.field("screenCaptureAttributions", s.screenCaptureAttributions);
    o.field("windows", s.windows);
    o.field("screen", s.screen);
  });
}

Snapshot JsonCoding<Snapshot>::decode(const JsonReader& in) {
  const auto o = in.object();
  // A missing list becomes an empty one here, so after decoding the two can no longer be told
  // apart; for these lists the difference carries no meaning.
  return {.audioProcesses = o.optional<std::vector<Snapshot::AudioProcess>>("audioProcesses").value_or(
              std::vector<Snapshot::AudioProcess>{}),
          .powerAssertions = o.optional<std::vector<Snapshot::PowerAssertion>>("powerAssertions").value_or(
              std::vector<Snapshot::PowerAssertion>{}),
          .screenCaptureAttributions = o.optional<std::vector<std::string>>("screenCaptureAttributions"),
          .windows = o.optional<std::vector<Snapshot::Window>>("windows").value_or(std::vector<Snapshot::Window>{}),
          .screen = o.optional<Snapshot::Screen>("screen")};
}

}  // namespace vorn
