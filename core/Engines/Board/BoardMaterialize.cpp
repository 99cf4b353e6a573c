/*
 * Turns the text of a board reply into a SummaryBoard. board() cuts out the JSON span, has
 * BoardWire decode it, then sends each envelope through block(), where the BlockOf visitor picks
 * the conversion for that payload type. Blocks lean on the small helpers for trimming, enum
 * matching, emphases and evidence, and the utterance list travels by reference down to each item
 * that carries a "ref". Errors are raised only for the span and the decoding; after that, a part
 * without content comes back as nullopt and its caller leaves it out. Reply order is kept at every
 * level.
 */
#include "Engines/Board/BoardMaterialize.hpp"

#include <optional>

#include "Engines/Board/BoardWire.hpp"
#include "Engines/Summary/SummaryDetail.hpp"
#include "Infra/JSON/JSONDecodingError.hpp"
#include "Infra/JSON/RawValueEnum.hpp"
#include "Infra/Logging/ProviderError.hpp"
#include "Infra/Text/TextTrimming.hpp"

namespace vorn::BoardMaterialize {
namespace {

namespace W = BoardWire;
using detail::summary::orEmpty;
using Live = std::vector<Utterance>;

// The number is passed on unchanged, absent ones included, so evidenceOf alone decides how a
// missing or out-of-range position is treated.
std::optional<EvidenceRef> ev(const std::optional<std::int64_t>& ref, const Live& live) {
  return detail::summary::evidenceOf(ref, live);
}

// An optional text trimmed of blanks and tabs; empty after trimming is absent.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view kept = detail::trimmed(*text, detail::TrimSet::blanks);
  if (kept.empty()) return std::nullopt;
  // The trimmed result is only a view, so it is copied here to outlive the wire value it was taken
  // from.
  return std::string(kept);
}

// The case whose raw text is exactly `text`, or none.
template <class E>
std::optional<E> exact(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The text is not trimmed first, unlike the free texts, so a value with a stray blank gives
  // none.
  return fromRawValue<E>(*text);
}

// The entries that are not empty and occur in `text` as they are, in order, repeats kept.
std::vector<std::string> emph(const std::optional<W::Texts>& emphases, const std::string& text) {
  std::vector<std::string> kept;
  for (const std::string& emphasis : orEmpty(emphases)) {
    // The empty check is needed because find("") succeeds at position 0 in any text. For the text
    // "搜索召回率提升" the entries "召回率", "" and "GMV" leave just "召回率".
    if (!emphasis.empty() && text.find(emphasis) != std::string::npos) kept.push_back(emphasis);
  }
  return kept;
}

// An empty list is no list.
template <class T>
std::optional<std::vector<T>> nonEmpty(std::vector<T> list) {
  // Blocks test the resulting absence to learn whether a part has content, so an empty vector must
  // not get through as a present one.
  if (list.empty()) return std::nullopt;
  return list;
}

// The required texts are copied as they stand; only optional ones are trimmed. A "unit" of "", as
// the hero template in the prompt shows it, therefore ends up absent.
BoardMetric metric(const W::Metric& m) {
  return {.value = m.value,
          .label = m.label,
          .unit = trimmed(m.unit),
          .delta = trimmed(m.delta),
          .direction = exact<BoardDirection>(m.direction)};
}

// The delta is whatever the reply says and is not computed or checked against `from` and `to`.
BoardComparison comparison(const W::Comparison& c) {
  return {.label = c.label,
          .from = c.from,
          .to = c.to,
          .unit = trimmed(c.unit),
          .delta = trimmed(c.delta),
          .direction = exact<BoardDirection>(c.direction)};
}

// Shared by takeaways, decisions and questions. A missing list gives an empty vector, which the
// callers turn into absence with nonEmpty. An item is kept even if its text is empty, and its
// emphases are matched against its own text only.
std::vector<BoardText> texts(const std::optional<std::vector<W::Text>>& items, const Live& live) {
  std::vector<BoardText> made;
  for (const W::Text& item : orEmpty(items)) {
    made.push_back({.id = UUID::random(), .text = item.text, .emphases = emph(item.emphases, item.text),
                    .evidence = ev(item.ref, live)});
  }
  return made;
}

// A title, badge or metric alone does not keep a card: without points it is dropped whole.
std::optional<BoardTopic> topic(const W::Topic& card, const Live& live) {
  if (card.points.empty()) return std::nullopt;
  BoardTopic made{.id = UUID::random(), .title = card.title};
  for (const W::Point& point : card.points) {
    made.points.push_back({.id = UUID::random(),
                           .label = trimmed(point.label),
                           .text = point.text,
                           .emphases = emph(point.emphases, point.text),
                           .evidence = ev(point.ref, live)});
  }
  made.icon = exact<BoardIcon>(card.icon);
  made.tone = exact<BoardTone>(card.tone);
  made.badge = trimmed(card.badge);
  if (card.metric) made.metric = BoardHighlight{.value = card.metric->value, .label = card.metric->label};
  return made;
}

// The date stays free text such as "1月中旬" and is not parsed. A missing "mile" counts as false.
// This conversion has no empty result, which the timeline block relies on.
BoardMilestone milestone(const W::Milestone& m, const Live& live) {
  return {.id = UUID::random(),
          .date = m.date,
          .title = m.title,
          .state = exact<TimelineState>(m.state).value_or(TimelineState::future),
          .stateLabel = trimmed(m.stateLabel),
          .owner = trimmed(m.owner),
          .mile = m.mile.value_or(false),
          .evidence = ev(m.ref, live)};
}

// A focus needs at least one stance; a resolution without stances does not keep it.
std::optional<BoardFocus> focus(const W::Focus& f, const Live& live) {
  if (f.stances.empty()) return std::nullopt;
  BoardFocus made{.id = UUID::random(), .focus = f.focus};
  for (const W::Stance& stance : f.stances) {
    std::optional<std::string> who = trimmed(stance.who);
    // The lookup comes after trimming, so a placeholder with blanks around it is caught too. Only
    // the name goes; the stance keeps its text, tone and evidence.
    if (who && whoPlaceholders().count(*who)) who.reset();
    made.stances.push_back({.id = UUID::random(),
                            .text = stance.text,
                            .who = std::move(who),
                            .tone = exact<StanceTone>(stance.tone),
                            .evidence = ev(stance.ref, live)});
  }
  made.resolution = trimmed(f.resolution);
  // Copied without a default, unlike "mile" and "done", so a reply that does not say whether the
  // point was settled stays distinct from one that says false.
  made.resolved = f.resolved;
  made.evidence = ev(f.ref, live);
  return made;
}

// Visitor over BoardWire::Element. std::visit needs an overload for each alternative with one
// common return type, so a new kind in the variant does not compile until it gets an overload
// here. It holds only a reference to the utterances, which must outlive the visit.
struct BlockOf {
  const Live& live;

  // A hero is kept whatever it contains. Its emphases are matched against the overview, not the
  // headline, and an empty metrics list becomes an absent one.
  std::optional<BoardBlock> operator()(const W::Hero& hero) const {
    std::optional<std::vector<BoardMetric>> metrics;
    if (hero.metrics && !hero.metrics->empty()) {
      metrics.emplace();
      for (const W::Metric& m : *hero.metrics) metrics->push_back(metric(m));
    }
    return HeroBlock{.id = UUID::random(),
                     .headline = hero.headline,
                     .overview = hero.overview,
                     .emphasis = emph(hero.emphasis, hero.overview),
                     .metrics = std::move(metrics)};
  }

  std::optional<BoardBlock> operator()(const W::Insights& insights) const {
    std::vector<BoardComparison> comparisons;
    for (const W::Comparison& c : orEmpty(insights.comparisons)) comparisons.push_back(comparison(c));
    InsightsBlock made{.id = UUID::random(),
                       .takeaways = nonEmpty(texts(insights.takeaways, live)),
                       .comparisons = nonEmpty(std::move(comparisons))};
    // One of the two lists is enough to keep the block.
    if (!made.takeaways && !made.comparisons) return std::nullopt;
    return made;
  }

  std::optional<BoardBlock> operator()(const W::Topics& topics) const {
    TopicsBlock made{.id = UUID::random()};
    for (const W::Topic& card : topics.items) {
      if (auto kept = topic(card, live)) made.items.push_back(std::move(*kept));
    }
    // Checked after the loop, because a non-empty list can still lose all its cards in topic().
    if (made.items.empty()) return std::nullopt;
    return made;
  }

  std::optional<BoardBlock> operator()(const W::Timeline& timeline) const {
    // Checking the input is enough here, since each milestone gives exactly one item.
    if (timeline.items.empty()) return std::nullopt;
    TimelineBlock made{.id = UUID::random()};
    for (const W::Milestone& m : timeline.items) made.items.push_back(milestone(m, live));
    return made;
  }

  std::optional<BoardBlock> operator()(const W::Followups& followups) const {
    std::vector<BoardAction> actions;
    for (const W::Action& a : orEmpty(followups.actions)) {
      actions.push_back({.id = UUID::random(),
                         .text = a.text,
                         .assignee = trimmed(a.assignee),
                         .due = trimmed(a.due),
                         .done = a.done.value_or(false),
                         .evidence = ev(a.ref, live)});
    }
    FollowupsBlock made{.id = UUID::random(),
                        .decisions = nonEmpty(texts(followups.decisions, live)),
                        .actions = nonEmpty(std::move(actions)),
                        .questions = nonEmpty(texts(followups.questions, live))};
    // Any one of the three lists keeps the block.
    if (!made.decisions && !made.actions && !made.questions) return std::nullopt;
    return made;
  }

  std::optional<BoardBlock> operator()(const W::Perspectives& perspectives) const {
    PerspectivesBlock made{.id = UUID::random()};
    for (const W::Focus& f : perspectives.items) {
      if (auto kept = focus(f, live)) made.items.push_back(std::move(*kept));
    }
    // As with topics, the filtered list counts: items whose stances are all missing have gone by
    // now.
    if (made.items.empty()) return std::nullopt;
    return made;
  }

  std::optional<BoardBlock> operator()(const W::Options& options) const {
    if (options.options.empty()) return std::nullopt;
    OptionsBlock made{.id = UUID::random(), .title = trimmed(options.title), .dims = options.dims};
    for (const W::Option& option : options.options) {
      BoardOption row{.id = UUID::random(), .name = option.name};
      // Cells keep the order of the reply, which the prompt asks to follow `dims`; their number is
      // not compared with it.
      for (const W::Cell& cell : option.cells) row.cells.push_back({.text = cell.text, .tone = exact<CellTone>(cell.tone)});
      row.pick = option.pick.value_or(false);
      row.evidence = ev(option.ref, live);
      made.options.push_back(std::move(row));
    }
    return made;
  }

  std::optional<BoardBlock> operator()(const W::Unknown&) const { return std::nullopt; }
};

std::optional<BoardBlock> block(const W::Envelope& envelope, const Live& live) {
  return std::visit(BlockOf{live}, envelope.element);
}

}  // namespace

// Entries are compared byte for byte with a trimmed name, so they must be written without
// surrounding blanks. The static is initialised on first use in a thread-safe way.
const std::unordered_set<std::string>& whoPlaceholders() {
  static const std::unordered_set<std::string> names{"反对者", "反方", "支持者", "正方", "某人",
                                                     "某方",   "对方", "另一方", "他人", "有人"};
  return names;
}

SummaryBoard board(std::string_view reply, const std::vector<Utterance>& utterances) {
  const std::optional<std::string_view> object = detail::summary::jsonObjectSpan(reply);
  if (!object) throw ProviderError(ProviderError::malformedResponse{"board 响应里没有 JSON 对象"});
  BoardWire::Root root;
  try {
    root = BoardWire::decode(*object);
  } catch (const JSONDecodingError& error) {
    throw ProviderError(ProviderError::malformedResponse{std::string("board JSON 不符合 schema:") + error.what()});
  }
  SummaryBoard made;
  // A missing, null or empty "blocks" is not an error: `{}` gives a board without blocks.
  for (const BoardWire::Envelope& envelope : orEmpty(root.blocks)) {
    if (auto kept = block(envelope, utterances)) made.blocks.push_back(std::move(*kept));
  }
  return made;
}

}  // namespace vorn::BoardMaterialize
