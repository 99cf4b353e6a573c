/*
 * Builds the glossary text in three steps: block() drops terms with a blank surface, picks the
 * language, and render() joins introduction, term lines and constraints. Both languages share
 * render() and differ only in the strings they pass to it.
 */
#include "Engines/Lexicon/LexiconPrompt.hpp"

#include <algorithm>

#include "Infra/Text/TextTrimming.hpp"

namespace vorn::LexiconPrompt {
namespace {

// The first four in the given order are shown, so the caller's order decides which aliases the
// model sees.
constexpr std::size_t kAliasesPerTerm = 4;

// Must end with a line feed, because render() puts none before the first term.
constexpr std::string_view kEnglishIntroduction =
    "\n\n"
    "[GLOSSARY · proper nouns in this meeting] The transcript comes from speech recognition and may\n"
    "spell these wrong. Use the spelling on the left when writing the notes:\n";
// The leading line feed ends the last term's line, which render() leaves open.
constexpr std::string_view kEnglishConstraints =
    "\n"
    "Constraints (as binding as \"never invent\"):\n"
    "- Only fix spellings that **sound like** an entry above. Never rewrite meaning, never bend\n"
    "  unrelated content toward a glossary entry.\n"
    "- Anything not on the list is taken exactly as transcribed.\n"
    "- When unsure whether a passage is the same word, keep the transcript as-is — a missed fix is\n"
    "  far better than a wrong one.";
constexpr std::string_view kChineseIntroduction =
    "\n\n"
    "【术语表 · 本场专名】逐字稿由语音识别产出,下列专名可能被写错;生成纪要时按此表写成正确表记:\n";
constexpr std::string_view kChineseConstraints =
    "\n"
    "使用约束(与「不臆造」同级):\n"
    "- 只允许把**发音相近**的写法纠正成表中表记,**严禁改写语义**、严禁把语义无关的内容往表里的词上靠。\n"
    "- 表外的内容一律照原样理解,不要因为这张表就去猜别的词也写错了。\n"
    "- 拿不准某处是不是同一个词,就保持逐字稿原样——漏纠远好过纠错。";

// One line per term; the alias part only when the joined aliases are not empty (so two
// empty aliases still give a part made of the separator alone).
std::string render(const std::vector<LexiconTerm>& terms, std::string_view introduction, std::string_view constraints,
                   std::string_view open, std::string_view separator) {
  std::string text(introduction);
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i) text += '\n';
    text += "- ";
    text += terms[i].surface;
    std::string aliases;
    const std::size_t shown = std::min(terms[i].aliases.size(), kAliasesPerTerm);
    for (std::size_t k = 0; k < shown; ++k) {
      if (k) aliases += separator;
      aliases += terms[i].aliases[k];
    }
    if (!aliases.empty()) {
      // The opening bracket comes from the caller's string and is closed here, giving for example
      // "- Jon Smith (misheard as: Jon Smyth, John Smith)".
      text += open;
      text += aliases;
      text += ')';
    }
  }
  text += constraints;
  return text;
}

std::string english(const std::vector<LexiconTerm>& terms) {
  return render(terms, kEnglishIntroduction, kEnglishConstraints, " (misheard as: ", ", ");
}

std::string chinese(const std::vector<LexiconTerm>& terms) {
  return render(terms, kChineseIntroduction, kChineseConstraints, "(曾被误识为:", "、");
}

}  // namespace

// Trimming serves the blank test only; a surface with outer spaces is listed with them.
std::string block(const std::vector<LexiconTerm>& terms, std::string_view language) {
  std::vector<LexiconTerm> listed;
  for (const auto& term : terms)
    if (!detail::trimmed(term.surface, detail::TrimSet::blanks).empty()) listed.push_back(term);
  // Without this, the introduction and constraints would refer to an empty list.
  if (listed.empty()) return "";
  return language == "en" ? english(listed) : chinese(listed);
}

}  // namespace vorn::LexiconPrompt
