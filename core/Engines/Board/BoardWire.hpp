#pragma once
// The board reply as the model writes it: {"blocks": [...]}, each block an object whose
// "type" names its kind and whose other keys are that kind's fields. Only read, never
// written; the values live for one materialisation.
//
// Reading is strict and whole: keys are matched exactly; a required key must be present
// and not null; an optional one may be missing or null (absent); every value must have its
// JSON type ("ref" an integer literal within 64 bits: 12.0, 1e1 and 2^63 are refused; a
// flag only true or false); keys no type names are ignored at every level. The one
// tolerance: a block whose "type" is a string other than the seven kinds reads as Unknown,
// and nothing else of it is read. The first failure anywhere rejects the whole reply.
// Enumerated fields ("direction", "icon", "tone", "state") are free text here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::BoardWire {

using Texts = std::vector<std::string>;

// A figure of the hero.
struct Metric {
  std::string value;
  std::string label;
  std::optional<std::string> unit{};
  std::optional<std::string> delta{};
  std::optional<std::string> direction{};
};

// A before/after figure of the insights.
struct Comparison {
  std::string label;
  std::string from;
  std::string to;
  std::optional<std::string> unit{};
  std::optional<std::string> delta{};
  std::optional<std::string> direction{};
};

// A takeaway, a decision or an open question.
struct Text {
  std::string text;
  std::optional<Texts> emphases{};
  std::optional<std::int64_t> ref{};
};

struct Point {
  std::optional<std::string> label{};
  std::string text;
  std::optional<Texts> emphases{};
  std::optional<std::int64_t> ref{};
};

// The highlighted figure of a topic card.
struct Highlight {
  std::string value;
  std::string label;
};

// A topic card.
struct Topic {
  std::string title;
  std::vector<Point> points;
  std::optional<std::string> icon{};
  std::optional<std::string> tone{};
  std::optional<std::string> badge{};
  std::optional<Highlight> metric{};
};

struct Milestone {
  std::string date;
  std::string title;
  std::optional<std::string> state{};
  std::optional<std::string> stateLabel{};
  std::optional<std::string> owner{};
  std::optional<bool> mile{};
  std::optional<std::int64_t> ref{};
};

struct Action {
  std::string text;
  std::optional<std::string> assignee{};
  std::optional<std::string> due{};
  std::optional<bool> done{};
  std::optional<std::int64_t> ref{};
};

// One position on a disputed point.
struct Stance {
  std::string text;
  std::optional<std::string> who{};
  std::optional<std::string> tone{};
  std::optional<std::int64_t> ref{};
};

// A disputed point.
struct Focus {
  std::string focus;
  std::vector<Stance> stances;
  std::optional<std::string> resolution{};
  std::optional<bool> resolved{};
  std::optional<std::int64_t> ref{};
};

struct Cell {
  std::string text;
  std::optional<std::string> tone{};
};

// A candidate of an options block.
struct Option {
  std::string name;
  std::vector<Cell> cells;
  std::optional<bool> pick{};
  std::optional<std::int64_t> ref{};
};

// MARK: Block payloads, read from the block object beside its "type"

struct Hero {
  std::string headline;
  std::string overview;
  std::optional<Texts> emphasis{};  // words of the overview, singular key
  std::optional<std::vector<Metric>> metrics{};
};

struct Insights {
  std::optional<std::vector<Text>> takeaways{};
  std::optional<std::vector<Comparison>> comparisons{};
};

struct Topics {
  std::vector<Topic> items;
};

struct Timeline {
  std::vector<Milestone> items;
};

struct Followups {
  std::optional<std::vector<Text>> decisions{};
  std::optional<std::vector<Action>> actions{};
  std::optional<std::vector<Text>> questions{};
};

struct Perspectives {
  std::vector<Focus> items;
};

struct Options {
  std::optional<std::string> title{};
  Texts dims;
  std::vector<Option> options;
};

// A block of a kind the reader does not know.
struct Unknown {};

// One per kind, in the order of the kinds' names ("hero" … "options"), then Unknown.
using Element = std::variant<Hero, Insights, Topics, Timeline, Followups, Perspectives, Options, Unknown>;

struct Envelope {
  Element element;
};

struct Root {
  std::optional<std::vector<Envelope>> blocks{};  // missing or null: none
};

// The reply document `json` (the cut-out object, UTF-8), read by the rules above. Throws
// JSONDecodingError, whose message names the failing path.
Root decode(std::string_view json);

}  // namespace vorn::BoardWire
