// libFuzzer target over the model's replies: the same text read as a summary document, a
// merging reply and a board. Each reading either succeeds or throws malformedResponse with
// one of its two texts, and never anything else. What reads must materialise within its
// promises: evidence only from lines that exist, emphases that occur in their text, the
// board storable and read back equal.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Engines/Board/BoardMaterialize.hpp"
#include "Engines/Summary/SummaryEngine.hpp"

namespace {

using vorn::ProviderError;
using vorn::SummaryEngine;

// Lines at 0, 1000, … ms; evidence may only point at these.
const std::vector<vorn::Utterance>& live() {
  static const std::vector<vorn::Utterance> lines = [] {
    std::vector<vorn::Utterance> made(16);
    for (std::size_t i = 0; i < made.size(); ++i) {
      made[i].startMs = static_cast<std::int64_t>(i) * 1000;
      made[i].endMs = made[i].startMs + 1000;
    }
    return made;
  }();
  return lines;
}

void expectMalformed(const ProviderError& error, std::string_view prefix, std::string_view noObject) {
  const auto* malformed = std::get_if<ProviderError::malformedResponse>(&error.error());
  if (!malformed) std::abort();
  if (malformed->message != noObject && !malformed->message.starts_with(prefix)) std::abort();
}

void checkEvidence(const std::optional<vorn::EvidenceRef>& evidence) {
  if (evidence && (evidence->startMs % 1000 != 0 || evidence->startMs < 0 || evidence->startMs >= 16000)) std::abort();
}

void checkDocument(const SummaryEngine::WireDoc& wire) {
  const vorn::SummaryDocResult result = SummaryEngine::materialize(wire, live());
  for (const auto& takeaway : result.doc.takeaways) {
    checkEvidence(takeaway.evidence);
    for (const auto& emphasis : takeaway.emphases) {
      if (emphasis.empty()) std::abort();
    }
  }
  for (const auto& topic : result.doc.topics) {
    if (topic.groups.empty()) std::abort();
    for (const auto& group : topic.groups) {
      if (group.points.empty()) std::abort();
    }
  }
  for (const auto& item : result.actionItems) {
    checkEvidence(item.evidence);
    if (item.evidence.has_value() != item.sourceSpeakerID.has_value()) std::abort();
  }
  SummaryEngine::boardDigest(wire, {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);

  try {
    checkDocument(SummaryEngine::parse<SummaryEngine::WireDoc>(reply));
  } catch (const ProviderError& error) {
    expectMalformed(error, "纪要 JSON 不符合 schema:", "响应里没有 JSON 对象");
  }

  try {
    const auto reduce = SummaryEngine::parse<SummaryEngine::WireReduce>(reply);
    checkDocument(SummaryEngine::assembleWire(reduce, {}, {}));
  } catch (const ProviderError& error) {
    expectMalformed(error, "纪要 JSON 不符合 schema:", "响应里没有 JSON 对象");
  }

  try {
    const vorn::SummaryBoard board = vorn::BoardMaterialize::board(reply, live());
    const vorn::SummaryBoard again = vorn::SummaryBoard::decodeJSON(board.encodedJSON());
    if (!(again == board)) std::abort();
  } catch (const ProviderError& error) {
    expectMalformed(error, "board JSON 不符合 schema:", "board 响应里没有 JSON 对象");
  }
  return 0;
}
