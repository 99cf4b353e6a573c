/*
 * Flattens a board into the list of its visible texts and stores or loads the board as JSON. For
 * the list, one collector visits the blocks in turn and appends to a shared vector, with one
 * overload for each kind of block; a kind without an overload would not compile. Within a block
 * the order of the add calls is the order of the result, so moving a call changes what readers of
 * the list receive.
 */
#include "Models/Board/SummaryBoard.hpp"

#include <optional>

namespace vorn {

namespace {

// Collects the visible texts of one board, in the order the three readers rely on.
class TextCollector {
 public:
  // Keeps a reference to the caller's vector, which must outlive the collector.
  explicit TextCollector(std::vector<std::string>& out) : out_(out) {}

  void add(const std::string& text) {
    // A dropped text leaves no gap, so a position in the list does not tell which field a text
    // came from.
    if (!text.empty()) out_.push_back(text);
  }
  void add(const std::optional<std::string>& text) {
    // Passes a present text to the overload above, so an absent text and an empty one both add
    // nothing.
    if (text) add(*text);
  }

  void operator()(const HeroBlock& b) {
    add(b.headline);
    add(b.overview);
    if (b.metrics)
      for (const auto& metric : *b.metrics) {
        add(metric.value);
        add(metric.label);
        add(metric.delta);
      }
  }
  void operator()(const InsightsBlock& b) {
    if (b.takeaways)
      for (const auto& takeaway : *b.takeaways) add(takeaway.text);
    if (b.comparisons)
      for (const auto& comparison : *b.comparisons) {
        add(comparison.label);
        add(comparison.from);
        add(comparison.to);
        add(comparison.delta);
      }
  }
  void operator()(const TopicsBlock& b) {
    for (const auto& topic : b.items) {
      add(topic.title);
      add(topic.badge);
      if (topic.metric) {
        add(topic.metric->value);
        add(topic.metric->label);
      }
      // Points come after the card's own texts, each label directly before its text, so a card's
      // texts stay together.
      for (const auto& point : topic.points) {
        add(point.label);
        add(point.text);
      }
    }
  }
  void operator()(const TimelineBlock& b) {
    for (const auto& item : b.items) {
      add(item.date);
      add(item.title);
      add(item.stateLabel);
      add(item.owner);
    }
  }
  void operator()(const FollowupsBlock& b) {
    if (b.decisions)
      for (const auto& decision : *b.decisions) add(decision.text);
    if (b.actions)
      for (const auto& action : *b.actions) {
        add(action.text);
        add(action.assignee);
        add(action.due);
      }
    if (b.questions)
      for (const auto& question : *b.questions) add(question.text);
  }
  void operator()(const PerspectivesBlock& b) {
    for (const auto& focus : b.items) {
      add(focus.focus);
      add(focus.resolution);
      // A focus with no stances still contributes its own two texts; with stances, each one gives
      // its text before the person named.
      for (const auto& stance : focus.stances) {
        add(stance.text);
        add(stance.who);
      }
    }
  }
  void operator()(const OptionsBlock& b) {
    add(b.title);
    // Dimension names come once, ahead of all options, and are not repeated beside the cells. With
    // dims "Cost", "Time" and one option "A" with cells "5", "2", the list after the title is
    // "Cost", "Time", "A", "5", "2".
    for (const auto& dim : b.dims) add(dim);
    for (const auto& option : b.options) {
      add(option.name);
      for (const auto& cell : option.cells) add(cell.text);
    }
  }

 private:
  std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> SummaryBoard::allTexts() const {
  std::vector<std::string> texts;
  TextCollector collect(texts);
  for (const auto& block : blocks) std::visit(collect, block.value());
  return texts;
}

std::string SummaryBoard::encodedJSON() const { return encodeJSON(*this); }

// The vorn:: prefix is needed: inside this member the plain name would find the member itself and
// hide the free template.
SummaryBoard SummaryBoard::decodeJSON(std::string_view bytes) { return vorn::decodeJSON<SummaryBoard>(bytes); }

void JsonCoding<SummaryBoard>::encode(JsonWriter& out, const SummaryBoard& board) {
  out.writeObject([&](JsonObjectWriter& o) { o.field("blocks", board.blocks); });
}

SummaryBoard JsonCoding<SummaryBoard>::decode(const JsonReader& in) {
  const auto o = in.object();
  // An object without "blocks" fails, while one with an empty array gives an empty board.
  return SummaryBoard{.blocks = o.required<std::vector<BoardBlock>>("blocks")};
}

}  // namespace vorn
