/*
 * Maps a meeting state to and from a JSON object keyed by its case name. One name table serves
 * caseName, encode and decode, with the variant's index as the link between them.
 */
#include "Models/MeetingState.hpp"

#include <array>

namespace vorn {
namespace {

// The order must match the alternatives of MeetingState::Case, and decode's switch relies on the
// same positions; the assertion below checks only the count.
constexpr std::array<std::string_view, 5> kCaseNames{"recording", "processing", "pendingSummary", "done", "failed"};
static_assert(kCaseNames.size() == std::variant_size_v<MeetingState::Case>);

}  // namespace

std::string_view MeetingState::caseName() const { return kCaseNames[value.index()]; }

void JsonCoding<MeetingState>::encode(JsonWriter& out, const MeetingState& state) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.writer().writeKey(state.caseName());
    o.writer().writeObject([&](JsonObjectWriter& values) {
      // Cases without values match neither test, which leaves the inner object empty.
      if (const auto* p = state.as<MeetingState::processing>()) {
        values.field("progress", p->progress);
        values.field("stage", p->stage);
      } else if (const auto* f = state.as<MeetingState::failed>()) {
        values.field("reason", f->reason);
      }
    });
  });
}

MeetingState JsonCoding<MeetingState>::decode(const JsonReader& in) {
  const auto o = in.object();
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
    // The scan goes on after a match so that a second name is noticed: with both "done" and
    // "failed" present, it fails at index 4.
    if (!o.contains(kCaseNames[i])) continue;
    if (found) in.fail("Invalid number of keys found, expected one.");
    found = i;
  }
  if (!found) in.fail("Invalid number of keys found, expected one.");

  const auto values = o.requiredMember(kCaseNames[*found]).object();
  switch (*found) {
    case 0: return MeetingState::recording{};
    case 1:
      return MeetingState::processing{
          .progress = values.required<double>("progress"),
          .stage = values.required<std::string>("stage"),
      };
    case 2: return MeetingState::pendingSummary{};
    case 3: return MeetingState::done{};
    default: return MeetingState::failed{.reason = values.required<std::string>("reason")};
  }
}

}  // namespace vorn
