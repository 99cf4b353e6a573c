#include "Models/Meeting.hpp"

namespace vorn {

const std::string& Meeting::displayTitle() const {
  if (!titleIsCustom && summaryTitle.has_value() && !summaryTitle->empty()) return *summaryTitle;
  return title;
}

void JsonCoding<Meeting>::encode(JsonWriter& out, const Meeting& m) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", m.id);
    o.field("title", m.title);
    o.field("source", m.source);
    o.field("state", m.state);
    o.field("startedAt", m.startedAt);
    o.field("createdAt", m.createdAt);
    o.field("durationMs", m.durationMs);
    o.field("summaryPreview", m.summaryPreview);
    o.field("summaryTitle", m.summaryTitle);
    o.field("titleIsCustom", m.titleIsCustom);
    o.field("language", m.language);
    o.field("sessionPath", m.sessionPath);
  });
}

Meeting JsonCoding<Meeting>::decode(const JsonReader& in) {
  const auto o = in.object();
  return Meeting{
      .id = o.required<UUID>("id"),
      .title = o.required<std::string>("title"),
      .source = o.required<MeetingSource>("source"),
      .state = o.required<MeetingState>("state"),
      .startedAt = o.required<Date>("startedAt"),
      .createdAt = o.required<Date>("createdAt"),
      .durationMs = o.required<std::int64_t>("durationMs"),
      .summaryPreview = o.optional<std::string>("summaryPreview"),
      .summaryTitle = o.optional<std::string>("summaryTitle"),
      .titleIsCustom = o.required<bool>("titleIsCustom"),
      .language = o.required<TranscriptionLanguage>("language"),
      .sessionPath = o.optional<std::string>("sessionPath"),
  };
}

}  // namespace vorn
