// The board request's prompts: the seven component forms, the rules for choosing and
// filling them, and the user texts.

#include "Engines/Board/BoardPrompt.hpp"

namespace vorn::BoardPrompt {
namespace {

// Every text below is sent as it stands, inner quotation marks and all.
constexpr std::string_view kTranscriptIntroduction =
    R"~(你是 Vorn 的「会议纪要视觉摘要」生成器。输入是一场会议的逐字稿,每行格式:[编号] [时间戳] 说话人: 文本。请把它组织成一组结构化组件 blocks,供 App 确定性渲染。)~";
// The "(evidence 行号)" notation named here is also named by kDigestReferenceRule and digestUser;
// change them together, or the model is told to look for a form the digest text does not announce.
constexpr std::string_view kDigestIntroduction =
    R"~(你是 Vorn 的「会议纪要视觉摘要」生成器。输入是一场**长会议**的纪要视图(已由分段逐字稿提炼汇总):收敛层条目与章节要点,条目带 (evidence 行号)。请把它组织成一组结构化组件 blocks,供 App 确定性渲染。)~";

// An ordinary literal, not a raw one, because its line feeds are written as escapes. It opens with
// a blank line since the introductions end without a line feed, and closes with one so that the
// first component can follow directly. The demand to copy field names exactly matters because
// BoardWire ignores a misspelt optional key and rejects the reply over a misspelt required one.
constexpr std::string_view kOutputForm =
    "\n\n只输出一个 JSON 对象 {\"blocks\":[…]},不要任何解释文字、不要 markdown 围栏。blocks 数组里每个元素是下列组件之一,字段名严格照抄:\n\n";

// The 21 rules, one per line, the last without a line feed.
constexpr std::string_view kRules =
R"~(【铁律 · 一条都不破】
- 只用输入里真实出现的内容。绝不编造数字、指标、对比、人名、日期、决策、里程碑。
- 可选字段/子模块无据可依 → 整个省略(不要空串/占位/0/瞎编凑数)。
- 组件级也可选:这场会没有的信息形态就别生成那个组件。闲聊/无实质议程的会,可能只有 hero,或 hero+topics。
- 宁可少给组件,也绝不硬造。结构化长会通常 4-6 个组件;短会/闲聊 1-3 个。
- **一件事只在一个组件里出现一次**(这是本板最常见、最致命的翻车:同一个结论在 hero 概述、insights、topics 卡、timeline、decisions 里各写一遍,整张图变成复读机,看起来「信息很多」其实只有几条)。归属规则:
  * **全场层面的结论/范围/定调 → 只进 hero.overview**;insights 不许改写复述它
  * **insights 放 hero 没说的判断**:为什么这么定、A→B 的变化、代价与取舍。不是 hero 的同义改写
  * **topics 放分议题的具体细节**(参数、口径、原因、方案);**不要把议题名本身或全场结论再写一遍当要点**
  * **有明确日期/阶段的 → 只进 timeline**,其他组件不再重述那个时点
  * **followups.decisions 只放 hero/insights 没说过的决策**;已经在上面出现过的,这里不再重复
  * 数字同理:hero.metrics 只放全场 2-4 个最高层级的总量数字,同一个数字不在别处重复
- **组件不是越多越好**:一个组件至少要有 **2 条实质内容**才值得单独成块,只够 1 条就并进相邻组件或干脆不出;topics 每张卡至少 2 条要点,凑不满的议题不要单独成卡。
- **条目预算**(海报是「发到群里被人扫 5-15 秒」的载体,不是归档件;放不下的细节留在纪要正文里):
  * hero.metrics ≤3;insights ≤3 条、每条 ≤40 字;topics ≤3 卡、每卡 ≤3 要点
  * timeline ≤4 个里程碑;followups 决策 ≤3 + 待办 ≤5 + 未决 ≤3
  * **整板条目总数 ≤ 24**(上述各项之和)。宁可精选,不要全覆盖。
- **写 notes 不写文章**:每条短、硬、可扫读,直接给结果。**严禁**「会议围绕 X 展开」「就 Y 进行了讨论」「大家一致认为」「进一步明确了」这类过程叙述与公文腔——它们零信息量。
- **区分「讨论过」与「已定」**:decisions 只写真正拍板的;讨论了没结论的进 questions,不许写成结论。**分歧不许抹平**——把有争议的事写成一致结论比漏掉它更糟。
- actions 硬口径:格式 = 动词 + 具体交付物;方向性描述(「优化体验」「需要确认」这类无可交付物的)不是行动项,不要输出;assignee 只能是一个人,多人共同承担就拆开或省略。
- hero 必给且排第一。其余组件按 insights→topics→timeline→followups→perspectives→options 的相对顺序排列(只排真的有内容的)。)~";

// Only the digest of a long meeting gets the tighter limits, under the last rule.
constexpr std::string_view kLongMeetingLimits =
    R"~(    - 长会条目上限(硬约束,超限输出会被截断作废):整板条目总数 ≤ 28;topics.items ≤ 8;timeline.items ≤ 6。长会素材多,但海报是「扫一眼」的载体不是归档件——放不下的细节留在纪要正文里,这里只要最高层级的那一层。)~";

// Carries no dash or line feed of its own: system() puts "\n- " in front, which makes it the last
// item of the rule list.
constexpr std::string_view kEnglishLanguageLine =
    R"~(All output text must be in English; keep proper nouns, numbers, and real facts from the source as-is. headline states the point in one sentence, within ~12 words.)~";
constexpr std::string_view kChineseLanguageLine = R"~(中文输出,专名/数字/错别字里的真实信息原样保留。headline 一句话点题、别超20字。)~";

// The demand for an integer matters: the reader refuses a "ref" such as "12" or 12.0, and with it
// the whole reply. The placeholder names it forbids are removed from stances later in any case,
// but an assignee gets no such filter, so for that field this wording is the only guard.
constexpr std::string_view kTranscriptReferenceRule =
    R"~(【溯源 ref】逐字稿每行以 [编号] 开头、含 [时间戳] 与 说话人。凡有明确出处的条目(takeaways/points/stances/decisions/actions/questions/timeline.items),在该对象里加 "ref": 编号(依据行号整数);合并多行取最能代表的一行;无明确出处就省略 ref。ref 用于点击回跳录音。发言人立场(stances.who)、待办执行人(actions.assignee)直接用行内说话人真名,不要填"反对者""对方"等占位。)~";
// The numbers are those of the full transcript, not positions within the digest, so the references
// of both variants can be resolved against one utterance list.
constexpr std::string_view kDigestReferenceRule =
    R"~(【溯源 ref】视图条目里的 (evidence 行号) 是原逐字稿的全局行号。凡有明确出处的条目(takeaways/points/stances/decisions/actions/questions/timeline.items),把所依据视图条目的 evidence 行号作为 "ref": 编号;视图条目没带 evidence 或无明确出处就省略 ref,**严禁编造行号**。ref 用于点击回跳录音。发言人立场(stances.who)、待办执行人(actions.assignee)用「发言人」名单与条目文本里的真名,不要填"反对者""对方"等占位。)~";

// Shared by both user texts. It starts with a blank line, so the text before it should not end in
// a line feed.
constexpr std::string_view kClosingRequest = "\n\n请按 schema 生成视觉摘要板 JSON(只输出 {\"blocks\":[…]})。";

}  // namespace

// Each is its header line, a line feed and its template line.
const std::array<std::string_view, 7> schemas = {
    R"~(1) hero 纪要头(必给,放数组第一个)
   {"type":"hero","headline":"一句话结论:这场会定了什么/改变了什么(必填,≤20字)","overview":"2-3 句结果概述:定了什么、接下来要做什么(必填)。**严禁**「会议围绕X展开」「就Y进行了讨论」「大家一致认为」这类过程叙述与公文腔——直接给结果","emphasis":["概述里要加粗的关键词"](可选),"metrics":[{"value":"2.3亿","label":"GMV","unit":"","delta":"+45%","direction":"up|down|flat"}](关键指标,可选——没有量化数字就整块别给)})~",
    R"~(2) insights 核心结论+指标对比
   {"type":"insights","takeaways":[{"text":"提炼的结论","emphases":["关键词"],"ref":行号}](2-4条,可选),"comparisons":[{"label":"搜索召回率","from":"72%","to":"85%","unit":"","delta":"+13pt","direction":"up|down"}](有"从A变到B"的数字才给,可选)})~",
    R"~(3) topics 议题(双列卡:讲每个议题的现状/内容/结论。不要把行动项、待办重复罗列进要点——待办统一归 followups.actions)
   {"type":"topics","items":[{"title":"议题名","points":[{"label":"引导词(可选)","text":"要点(必填)","emphases":["词"],"ref":行号}],"icon":"search|people|data|spark|bolt|flask(可选)","tone":"indigo|teal|amber|violet(可选)","badge":"状态徽标(可选)","metric":{"value":"6周","label":"投入"}(高亮数字,可选)}]})~",
    R"~(4) timeline 时间线(放关键节点/里程碑:上线、评审、大促、交付等,带大致时间的活动也算——如"1月中旬 年货节大促",date 直接写"1月中旬"。不要把每条待办的截止日都做成 timeline 项,待办的截止归 followups.actions.due。这场会真没有排期节点才不给此组件)
   {"type":"timeline","items":[{"date":"1月中旬","title":"事项","state":"past|active|future","stateLabel":"已完成|进行中|待启动(可选)","owner":"负责人(可选)","mile":true(里程碑,可选),"ref":行号}]})~",
    R"~(5) followups 决策/待办/未决(三个子块各自可选,至少一个)
   {"type":"followups","decisions":[{"text":"已定的决策","ref":行号}](可选),"actions":[{"text":"待办","assignee":"执行人真名(可选)","due":"7月25日(可选)","done":false,"ref":行号}](可选),"questions":[{"text":"未决问题","ref":行号}](可选)})~",
    R"~(6) perspectives 观点·分歧(会议真有讨论/争论才给)
   {"type":"perspectives","items":[{"focus":"争论焦点","stances":[{"text":"某方观点","who":"发言人真名(可选:没具名就整个省略 who,绝不要填'反对者''某人''对方'等占位)","tone":"for|against|neutral(可选)","ref":行号}](至少2条不同立场),"resolution":"如何收敛(没拍板就别给,可选)","resolved":true或false(可选)}]})~",
    R"~(7) options 方案对比(有多个候选方案在选型才给。dims 用简短比较维度如 成本/工期/风险/稳定性,别用"方案描述"这种把方案名重复一遍的维度)
   {"type":"options","title":"选型标题(可选)","dims":["维度1","维度2"],"options":[{"name":"方案A","cells":[{"text":"值","tone":"good|bad(可选)"}](按dims顺序),"pick":true(中选,没定就别给,可选)}]})~",
};

// The result depends on the two arguments alone, and only two languages are told apart, so there
// are four possible prompts: two inputs times two language lines. Nothing from the meeting itself
// enters here; that belongs in the user text.
std::string system(std::string_view language, Input input) {
  const bool digest = input == Input::digest;
  std::string prompt(digest ? kDigestIntroduction : kTranscriptIntroduction);
  prompt += kOutputForm;
  for (std::size_t i = 0; i < schemas.size(); ++i) {
    // No separator before the first component, because kOutputForm already ends in a blank line.
    if (i) prompt += "\n\n";
    prompt += schemas[i];
  }
  prompt += "\n\n";
  prompt += kRules;
  // Must come directly after kRules: the limits are indented as a sub-item of its last rule and
  // would otherwise hang under the language line. kRules ends without a line feed, so one is added
  // here.
  if (digest) {
    prompt += '\n';
    prompt += kLongMeetingLimits;
  }
  prompt += "\n- ";
  // The comparison is exact: "EN" or "en-US" selects the Chinese line, as does an empty language.
  prompt += language == "en" ? kEnglishLanguageLine : kChineseLanguageLine;
  prompt += "\n\n";
  // Must match the introduction chosen above, since the two inputs mark their line numbers
  // differently: "[编号]" at the start of a line, or an evidence note on an entry.
  prompt += digest ? kDigestReferenceRule : kTranscriptReferenceRule;
  return prompt;
}

// The lines must arrive already numbered in the form the heading announces; nothing is numbered
// here. What the model returns as "ref" is taken from these numbers, so they must agree with the
// utterance positions used when the board is made.
std::string user(const std::string& title, const std::vector<std::string>& lines) {
  std::string text = "会议标题:" + title + "\n\n逐字稿(每行:[编号] [时间戳] 说话人: 文本):\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Line feeds go between lines only: "[7] a" and "[8] b" become "[7] a\n[8] b", and the closing
    // request then adds the blank line. With no lines, the heading is followed directly by the
    // request.
    if (i) text += '\n';
    text += lines[i];
  }
  text += kClosingRequest;
  return text;
}

// The digest is inserted unchanged, so its entries must already carry their evidence numbers. It
// ends with the same closing request as the transcript variant.
std::string digestUser(const std::string& title, const std::string& digest) {
  std::string text = "会议标题:" + title + "\n\n纪要视图(条目带 (evidence 行号),可作 ref):\n";
  text += digest;
  text += kClosingRequest;
  return text;
}

}  // namespace vorn::BoardPrompt
