// The merge of a long meeting: the merging call's input and prompt, and the assembly of
// its reply with the chunk replies into one document.

#include <algorithm>
#include <cstdint>
#include <map>

#include "Engines/Summary/SummaryDetail.hpp"
#include "Engines/Summary/SummaryEngine.hpp"
#include "Infra/Text/TextTrimming.hpp"

namespace vorn {
namespace {

using detail::summary::appendItemLines;
using detail::summary::orEmpty;

// "b" chunk "t" topic, both counted from 1.
std::string topicID(std::size_t chunk, std::size_t topic) {
  // topicID(0, 1) gives "b1t2". reduceDigest prints these ids and assembleWire builds them again
  // to look up the reply's parts, so both must be given the same partials in the same order.
  std::string id = "b";
  id += std::to_string(chunk + 1);
  id += 't';
  id += std::to_string(topic + 1);
  return id;
}

// Guards the reads of elements 0 and 1 below. It does not test that the first is no greater than
// the second.
bool isPair(const std::optional<std::vector<std::int64_t>>& range) { return range && range->size() == 2; }

// A section of item lines; the printed evidence numbers join the whitelist.
template <class Item>
void appendSection(std::string& out, std::string_view heading, const std::optional<std::vector<Item>>& items,
                   std::set<std::int64_t>& whitelist) {
  // An absent list and an empty one are treated alike: not even the heading is printed.
  if (!items || items->empty()) return;
  out += heading;
  appendItemLines(out, *items);
  for (const Item& item : *items) {
    // One whitelist serves all chunks and sections, so a number printed with a decision is also
    // accepted later on a takeaway.
    if (item.evidence) whitelist.insert(*item.evidence);
  }
}

template <class Item>
std::optional<std::vector<Item>> whitelisted(const std::optional<std::vector<Item>>& items,
                                             const std::set<std::int64_t>& whitelist) {
  // An absent list stays absent and is not turned into an empty one.
  if (!items) return std::nullopt;
  std::vector<Item> kept = *items;
  for (Item& item : kept) {
    // Only the unknown number is removed; the entry itself stays, without evidence.
    if (item.evidence && !whitelist.count(*item.evidence)) item.evidence.reset();
  }
  return kept;
}

// The JSON keys named here are the ones the WireReduce decoder reads, and the sample ids follow
// topicID, so a change must be made on both sides. The text ends in "- ", which the language rule
// appended by reducePrompt completes. Limits such as 2-4 takeaways are only requested of the
// model: assembleWire does not count entries.
constexpr std::string_view kReduceRules =
R"~(你是资深会议纪要助手,负责长会汇总编排。输入是同一场长会议按时间顺序分段提炼的素材:章节清单(每章 id | 行号范围 | 标题 | 首要点)+ 各段收敛层候选。
**收敛层是记 notes 不是写文章**:读者要在一分钟内知道「定了什么、谁要做什么」,不要复述会议过程。
只输出一个 JSON 对象,不要任何其他文字。schema:
{
  "headline": "全场一句话结论:这场会定了什么/改变了什么,15-30 字(必填)",
  "overview": "一句话背景(≤40 字,写给没参会的人)。**没有额外背景可说就输出空字符串**",
  "takeaways": [{"text": "全场结果层 2-4 条", "emphases": ["要加粗的原文词"], "evidence": 编号}],
  "decisions": [{"text": "已达成的决策", "evidence": 编号}],
  "actionItems": [{"text": "行动项", "assignee": "执行人名或 null", "due": "截止或 null", "evidence": 编号}],
  "openQuestions": [{"text": "未决问题", "evidence": 编号}],
  "glossary": [{"term": "关键词", "definition": "一句话解释"}],
  "chapters": [{"title": "终稿章节标题", "parts": ["b1t2", "b2t1"]}]
}
规则:
- chapters 是全场章节编排,**只做结构决定,不写正文**(章节内容由系统按 parts 原样拼装):按时间顺序引用章节清单里的 id;同一话题被分段切开的相邻章节,把它们的 id 按时间序放进同一个 chapter 的 parts 并拟一个统领标题;独立话题单 id 一个 chapter。**清单里每个 id 恰好使用一次,严禁编造清单外的 id。**
- **写 notes 不写文章**:每条短、硬、可扫读。**严禁**「会议围绕 X 展开」「就 Y 进行了讨论」「大家一致认为」这类过程叙述与公文腔。
- 收敛层从各段候选里重选:takeaways = 全场**结果层**最重要的 2-4 条(定了什么/关键数字/重要结论,**不写待办、不写讨论过程**);decisions = takeaways **之外其余**已拍板的决策(**takeaways 已写过的不要重复**);actionItems/openQuestions 跨段合并重复条目;glossary 去重后只保留外部读者看不懂的内部黑话/缩写,≤3 条。emphases 里的词必须逐字出现在该条 text 中,每条最多 3 个。
- **区分「讨论过」与「已定」**:没拍板的进 openQuestions,不许写成结论;候选里的**分歧不许在合并时被抹平**——把有争议的事汇总成一致结论比漏掉更糟。
- evidence **只能照抄候选条目里已有的编号**,严禁改动或编造;合并两条时保留更有代表性那条的编号;没有就 null。
- actionItems 的 assignee 仅当候选里有明确指认才保留,合并时不得凭空补全;**一条只能有一个 assignee**,多人共同承担就拆开或填 null。方向性描述(无可交付物)不算行动项,合并时直接丢弃。
- 只依据输入内容,严禁臆造。
- )~";

}  // namespace

// Writes the chapter list first, then each chunk's candidates, and collects the whitelist on the
// way. Only evidence printed in the candidate sections enters it; the line ranges in the chapter
// list do not, nor does the evidence of topic points, which is not printed. The whitelist must
// reach assembleWire together with the same partials.
SummaryEngine::ReduceContext SummaryEngine::reduceDigest(const std::vector<WireDoc>& partials,
                                                         const std::string& title) {
  ReduceContext context;
  std::string chapters;
  for (std::size_t c = 0; c < partials.size(); ++c) {
    const std::vector<WireTopic>& topics = orEmpty(partials[c].topics);
    for (std::size_t t = 0; t < topics.size(); ++t) {
      const WireTopic& topic = topics[t];
      if (!chapters.empty()) chapters += '\n';
      chapters += topicID(c, t);
      chapters += " | ";
      if (isPair(topic.range)) {
        chapters += "[" + std::to_string((*topic.range)[0]) + "-" + std::to_string((*topic.range)[1]) + "]";
      } else {
        // The placeholder keeps four columns in every row, as in "b1t2 | [12-30] | title | first
        // point".
        chapters += "[-]";
      }
      chapters += " | ";
      chapters += topic.title;
      chapters += " | ";
      const std::vector<WireGroup>& groups = orEmpty(topic.groups);
      // Looks at the first group only, so the column stays blank when that group has no points,
      // even if a later one has some.
      if (!groups.empty() && !groups.front().points.empty()) chapters += groups.front().points.front().text;
    }
  }
  if (chapters.empty()) chapters = "(本场无章节)";

  std::string& input = context.input;
  input += "会议标题:";
  input += title;
  input += "\n\n【章节清单】格式:章节id | 行号范围 | 标题 | 首要点\n";
  input += chapters;
  input += "\n\n【分段收敛层候选】(条目格式:- (evidence 行号) 文本)\n";
  for (std::size_t c = 0; c < partials.size(); ++c) {
    const WireDoc& chunk = partials[c];
    if (c) input += "\n\n";
    input += "── 第 " + std::to_string(c + 1) + "/" + std::to_string(partials.size()) + " 段 ──\noverview: ";
    input += chunk.overview;
    appendSection(input, "\ntakeaways:\n", chunk.takeaways, context.whitelist);
    appendSection(input, "\ndecisions:\n", chunk.decisions, context.whitelist);
    appendSection(input, "\nactionItems:\n", chunk.actionItems, context.whitelist);
    appendSection(input, "\nopenQuestions:\n", chunk.openQuestions, context.whitelist);
    // Glossary terms carry no evidence number, so they are printed here and not through
    // appendSection.
    if (chunk.glossary && !chunk.glossary->empty()) {
      input += "\nglossary:\n";
      for (std::size_t i = 0; i < chunk.glossary->size(); ++i) {
        if (i) input += '\n';
        input += "- " + (*chunk.glossary)[i].term + ": " + (*chunk.glossary)[i].definition;
      }
    }
  }
  input += "\n\n请按 schema 输出全场收敛层与 chapters 编排 JSON。";
  return context;
}

std::string SummaryEngine::reducePrompt(std::string_view language) {
  std::string prompt(kReduceRules);
  prompt += detail::summary::languageRule(language);
  return prompt;
}

// Takes the headline, overview and item lists from the merging reply but the topic bodies from the
// chunk replies, using the reply's chapters only to group and title them. The groups of each chunk
// topic end up in the result exactly once, even if the reply forgets an id, repeats it or makes
// one up.
SummaryEngine::WireDoc SummaryEngine::assembleWire(const WireReduce& reduce, const std::vector<WireDoc>& partials,
                                                   const std::set<std::int64_t>& whitelist) {
  // The chunk topics in one list, and where each id stands in it.
  std::vector<const WireTopic*> flat;
  std::map<std::string, std::size_t, std::less<>> positionOf;
  for (std::size_t c = 0; c < partials.size(); ++c) {
    const std::vector<WireTopic>& topics = orEmpty(partials[c].topics);
    for (std::size_t t = 0; t < topics.size(); ++t) {
      // The position is the size of flat before the push below, so the two lines must keep this
      // order.
      positionOf.emplace(topicID(c, t), flat.size());
      flat.push_back(&topics[t]);
    }
  }

  // Each topic goes to the first chapter that names it; later claims are ignored.
  const std::vector<WireChapter>& chapters = orEmpty(reduce.chapters);
  constexpr std::size_t kUnclaimed = SIZE_MAX;
  std::vector<std::size_t> chapterOf(flat.size(), kUnclaimed);
  std::vector<std::vector<std::size_t>> claimed(chapters.size());
  for (std::size_t k = 0; k < chapters.size(); ++k) {
    for (const std::string& part : chapters[k].parts) {
      const auto found = positionOf.find(detail::trimmed(part, detail::TrimSet::blanks));
      // Skips ids that are not in the list and ids already claimed, including one named twice
      // within the same chapter.
      if (found == positionOf.end() || chapterOf[found->second] != kUnclaimed) continue;
      chapterOf[found->second] = k;
      claimed[k].push_back(found->second);
    }
  }

  // A chapter stands where its earliest topic stood.
  std::vector<WireTopic> topics;
  std::vector<bool> emitted(chapters.size(), false);
  // Take topics b1t1, b1t2, b2t1, b2t2 and chapters X with b2t2 and Y with b2t1, b1t2. The result
  // is b1t1 unchanged, then Y at the place of b1t2, then X, although the reply listed X first.
  for (std::size_t p = 0; p < flat.size(); ++p) {
    const std::size_t k = chapterOf[p];
    if (k == kUnclaimed) {
      topics.push_back(*flat[p]);
      continue;
    }
    if (emitted[k]) continue;
    emitted[k] = true;
    std::vector<std::size_t> positions = claimed[k];
    // Puts the parts in meeting order whatever order the reply gave. The list cannot be empty,
    // since chapter k was reached through a topic it claimed, so front() below is valid.
    std::sort(positions.begin(), positions.end());
    WireTopic chapter;
    chapter.title = chapters[k].title;
    if (detail::trimmed(chapter.title, detail::TrimSet::blanks).empty()) chapter.title = flat[positions.front()]->title;
    std::optional<std::pair<std::int64_t, std::int64_t>> span;
    // Set even if no part adds a group; materialize then drops the chapter as empty.
    chapter.groups.emplace();
    for (std::size_t position : positions) {
      const WireTopic& topic = *flat[position];
      if (isPair(topic.range)) {
        const std::int64_t first = (*topic.range)[0];
        const std::int64_t second = (*topic.range)[1];
        // The smallest range covering all parts: [12, 30] and [28, 45] become [12, 45]. A part
        // without a pair adds nothing, and if none has one the chapter gets no range.
        span = span ? std::pair{std::min(span->first, first), std::max(span->second, second)}
                    : std::pair{first, second};
      }
      const std::vector<WireGroup>& groups = orEmpty(topic.groups);
      chapter.groups->insert(chapter.groups->end(), groups.begin(), groups.end());
    }
    if (span) chapter.range = std::vector<std::int64_t>{span->first, span->second};
    topics.push_back(std::move(chapter));
  }

  WireDoc doc;
  doc.headline = reduce.headline;
  doc.overview = reduce.overview;
  // The whitelist applies to the four lists the merging call rewrote. Evidence inside the topics
  // passes through as the chunk replies gave it.
  doc.takeaways = whitelisted(reduce.takeaways, whitelist);
  doc.topics = std::move(topics);
  doc.decisions = whitelisted(reduce.decisions, whitelist);
  doc.actionItems = whitelisted(reduce.actionItems, whitelist);
  doc.openQuestions = whitelisted(reduce.openQuestions, whitelist);
  doc.glossary = reduce.glossary;
  return doc;
}

}  // namespace vorn
