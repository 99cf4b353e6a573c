// Reading the model's summary replies, and the system prompt that shows it their form.

#include "Engines/Summary/SummaryDetail.hpp"
#include "Engines/Summary/SummaryEngine.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/Logging/ProviderError.hpp"

namespace vorn {

using Engine = SummaryEngine;

// The wire values are only ever read: no writer, and no specialisation outside this file.
template <>
struct JsonCoding<Engine::WireTakeaway> {
  // The decoders here check form only. Evidence stays a bare line number, and whether it points at
  // an utterance is settled later, in materialize. None of them catches a decoding error, so it
  // travels up to parse.
  static Engine::WireTakeaway decode(const JsonReader& in) {
    const auto o = in.object();
    // Designated initialisers must follow the order in which the struct declares its fields, so
    // reordering those means reordering here.
    return {.text = o.required<std::string>("text"),
            .emphases = o.optional<std::vector<std::string>>("emphases"),
            .evidence = o.optional<std::int64_t>("evidence")};
  }
};

template <>
struct JsonCoding<Engine::WirePoint> {
  // A point without a label is accepted; the text is the part it cannot do without.
  static Engine::WirePoint decode(const JsonReader& in) {
    const auto o = in.object();
    return {.label = o.optional<std::string>("label"),
            .text = o.required<std::string>("text"),
            .evidence = o.optional<std::int64_t>("evidence")};
  }
};

template <>
struct JsonCoding<Engine::WireGroup> {
  static Engine::WireGroup decode(const JsonReader& in) {
    const auto o = in.object();
    // The points key is required, but its list may be empty: materialize skips such a group.
    return {.title = o.optional<std::string>("title"), .points = o.required<std::vector<Engine::WirePoint>>("points")};
  }
};

template <>
struct JsonCoding<Engine::WireTopic> {
  static Engine::WireTopic decode(const JsonReader& in) {
    const auto o = in.object();
    // The range is taken as a list of any length. isPair and timeRangeOf test for two elements
    // before using it, so a wrong count costs the topic its time range and not the whole reply.
    return {.title = o.required<std::string>("title"),
            .range = o.optional<std::vector<std::int64_t>>("range"),
            .groups = o.optional<std::vector<Engine::WireGroup>>("groups")};
  }
};

template <>
struct JsonCoding<Engine::WireBullet> {
  static Engine::WireBullet decode(const JsonReader& in) {
    const auto o = in.object();
    // One form for both decisions and open questions.
    return {.text = o.required<std::string>("text"), .evidence = o.optional<std::int64_t>("evidence")};
  }
};

template <>
struct JsonCoding<Engine::WireAction> {
  static Engine::WireAction decode(const JsonReader& in) {
    const auto o = in.object();
    // The assignee and the due date remain the model's own wording; neither is matched to a
    // speaker or parsed as a date here.
    return {.text = o.required<std::string>("text"),
            .assignee = o.optional<std::string>("assignee"),
            .due = o.optional<std::string>("due"),
            .evidence = o.optional<std::int64_t>("evidence")};
  }
};

template <>
struct JsonCoding<Engine::WireTerm> {
  static Engine::WireTerm decode(const JsonReader& in) {
    const auto o = in.object();
    // Both strings are required, and unlike the other entries a term has no evidence.
    return {.term = o.required<std::string>("term"), .definition = o.required<std::string>("definition")};
  }
};

template <>
struct JsonCoding<Engine::WireChapter> {
  static Engine::WireChapter decode(const JsonReader& in) {
    const auto o = in.object();
    // The parts are plain strings at this stage. assembleWire trims them and ignores those that
    // match no chunk topic.
    return {.title = o.required<std::string>("title"), .parts = o.required<std::vector<std::string>>("parts")};
  }
};

template <>
struct JsonCoding<Engine::WireDoc> {
  static Engine::WireDoc decode(const JsonReader& in) {
    const auto o = in.object();
    // The overview is the one required key, and the prompt lets it be an empty string. A missing
    // headline is tolerated although the prompt demands one, and materialize turns it into an
    // empty text.
    return {.headline = o.optional<std::string>("headline"),
            .overview = o.required<std::string>("overview"),
            .takeaways = o.optional<std::vector<Engine::WireTakeaway>>("takeaways"),
            .topics = o.optional<std::vector<Engine::WireTopic>>("topics"),
            .decisions = o.optional<std::vector<Engine::WireBullet>>("decisions"),
            .actionItems = o.optional<std::vector<Engine::WireAction>>("actionItems"),
            .openQuestions = o.optional<std::vector<Engine::WireBullet>>("openQuestions"),
            .glossary = o.optional<std::vector<Engine::WireTerm>>("glossary")};
  }
};

template <>
struct JsonCoding<Engine::WireReduce> {
  static Engine::WireReduce decode(const JsonReader& in) {
    const auto o = in.object();
    // The same keys as a chunk reply, except that chapters stand in place of topics: the merging
    // call arranges existing topics and does not write new ones.
    return {.headline = o.optional<std::string>("headline"),
            .overview = o.required<std::string>("overview"),
            .takeaways = o.optional<std::vector<Engine::WireTakeaway>>("takeaways"),
            .decisions = o.optional<std::vector<Engine::WireBullet>>("decisions"),
            .actionItems = o.optional<std::vector<Engine::WireAction>>("actionItems"),
            .openQuestions = o.optional<std::vector<Engine::WireBullet>>("openQuestions"),
            .glossary = o.optional<std::vector<Engine::WireTerm>>("glossary"),
            .chapters = o.optional<std::vector<Engine::WireChapter>>("chapters")};
  }
};

// Both ways a reply can be unusable, no JSON object in it or an object of the wrong form, reach
// the caller as the same malformedResponse error, told apart by the message.
template <class T>
T SummaryEngine::parse(std::string_view reply) {
  const std::optional<std::string_view> object = detail::summary::jsonObjectSpan(reply);
  if (!object) throw ProviderError(ProviderError::malformedResponse{"响应里没有 JSON 对象"});
  try {
    // Only the span that jsonObjectSpan picked out is decoded, not the whole reply.
    return decodeJSON<T>(*object);
  } catch (const JSONDecodingError& error) {
    // Keeps the decoder's own message, so the error still says what did not fit. Exceptions of
    // other types pass through unchanged.
    throw ProviderError(ProviderError::malformedResponse{std::string("纪要 JSON 不符合 schema:") + error.what()});
  }
}

// The body of parse and the decoders it needs are visible in this file alone, so other files link
// against these two instantiations. A further reply type needs its own line here, placed after its
// JsonCoding specialisation, which must be declared before its first use.
template SummaryEngine::WireDoc SummaryEngine::parse<SummaryEngine::WireDoc>(std::string_view);
template SummaryEngine::WireReduce SummaryEngine::parse<SummaryEngine::WireReduce>(std::string_view);

namespace {

// Sent as it stands: ASCII punctuation between Chinese words, literal "**" for emphasis,
// and a last line "- " that the language line completes.
constexpr std::string_view kDocRules =
R"~(你是资深会议纪要助手。只依据逐字稿内容,严禁臆造;逐字稿可能含少量识别错字,按上下文理解但不要放大。
**你的任务是记 notes,不是写文章**:读者要在一分钟内知道「定了什么、谁要做什么」,不要复述会议过程。
只输出一个 JSON 对象,不要任何其他文字。schema:
{
  "headline": "一句话结论:这场会定了什么/改变了什么,15-30 字(必填)",
  "overview": "一句话背景(≤40 字,写给没参会的人):在什么前提下开这场会。**没有额外背景可说就输出空字符串**",
  "takeaways": [{"text": "本场结果,2-4 条", "emphases": ["要加粗的原文词"], "evidence": 编号}],
  "topics": [{"title": "章节标题", "range": [起始编号, 结束编号],
    "groups": [{"title": "小节标题或 null", "points": [{"label": "2-6 字引导词或 null", "text": "完整陈述", "evidence": 编号}]}]}],
  "decisions": [{"text": "已达成的决策", "evidence": 编号}],
  "actionItems": [{"text": "行动项", "assignee": "执行人名或 null", "due": "截止如「7月18日」或 null", "evidence": 编号}],
  "openQuestions": [{"text": "未决问题", "evidence": 编号}],
  "glossary": [{"term": "关键词", "definition": "一句话解释"}]
}
规则:
- **写 notes 不写文章**:每条短、硬、可扫读,直接给结果。**严禁**「会议围绕 X 展开」「就 Y 进行了讨论」「大家一致认为」「进一步明确了」这类过程叙述与公文腔——它们零信息量。
- **区分「讨论过」与「已定」**:takeaways/decisions 只写真正拍板的事;讨论了没有结论的进 openQuestions。把没定的写成定了是最严重的错误。
- takeaways = 本场**结果层** 2-4 条:定了什么、关键数字、重要结论。**不写待办**(待办有独立字段)、**不写讨论过程**;每条完整可独立成立;emphases 里的词必须逐字出现在该条 text 中(渲染按精确匹配加粗),每条最多 3 个,没有就空数组。
- decisions = takeaways **之外其余**已拍板的决策;**takeaways 已写过的不要重复**。全部决策都进了 takeaways 就输出空数组。
- actionItems 硬口径(不满足就别输出这一条):
  * 格式 = **动词 + 具体交付物**(「把库存字段改成周维度」「发出 CI/CD 方案文档」)。**方向性描述不是行动项**——「优化用户体验」「需要进一步确认」这类没有可交付物的,不要写进来。
  * assignee **仅当逐字稿明确指认执行人(被点名或本人认领)才填**,否则 null——严禁按话题相关性推测。
  * **一条只能有一个 assignee**;多人共同承担就拆成多条,拆不开就填 null(共同负责等于没人负责)。
  * 讨论话题、观察、没人认领的想法**都不是行动项**——它们属于 openQuestions 或不出现。
  * 逐字稿里没有截止时间就填 null,严禁编造。每条尽量给 evidence(用于定位提出者)。
- openQuestions = 讨论了但没有结论的事,**以及明确存在的分歧**(谁不同意什么、卡在哪)。**分歧不许抹平**:把有争议的事写成一致结论,比漏掉它更糟。
- glossary 仅收**外部读者看不懂的内部黑话/缩写/项目代号**,≤3 条;常识词、通用技术名词不要收。没有就空数组。
- **结构随内容伸缩**:章节数量与层级深度必须与内容体量匹配。内容少(短对话/单一话题)→ 1-2 个章节,groups 用单元素 [{"title": null, "points": […]}] 直接给要点;内容多(长会/多议题)→ 按议题分章、章内按子议题分小节。**严禁为凑结构制造空洞层级或复述同一内容**。
- topics 是**细节层**:承载 takeaways/decisions/actionItems 放不下的具体信息(参数、口径、原因、备选方案)。**已经在收敛层写过的结论不要在这里再写一遍**。
- point 质量口径:text 是完整陈述——主语 + 动作 + 具体细节(数字/名字/结论),不写空泛概括;label 是该要点的引导词(如「reset 功能」「时间节点」),没有合适引导词就用 null。
- range = 该章节讨论覆盖的起止行编号 [a, b](a ≤ b,整数)。
- evidence = 最能支撑该条目的那句逐字稿行首编号(整数);没有明确出处就用 null,严禁编造编号。
- decisions/openQuestions/glossary 有则出、无则空数组,不要编造凑数。
- )~";

}  // namespace

// The keys in kDocRules are those the WireDoc decoders above look up, so renaming one means
// changing both. Its numeric limits, such as three emphases per takeaway, are requests to the
// model that decoding does not enforce. Two of its rules are backed by code: materialize drops
// emphases missing from their takeaway's text and decisions that repeat a takeaway.
std::string SummaryEngine::docSystemPrompt(std::string_view language) {
  std::string prompt(kDocRules);
  // Must follow the rules directly, since any text put between them would end up in the unfinished
  // last rule.
  prompt += detail::summary::languageRule(language);
  return prompt;
}

}  // namespace vorn
