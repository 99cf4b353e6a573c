#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/Logging/ProviderError.hpp"
#include "Models/ProviderProfile.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Locale.hpp"
#include "support/FixedUUID.hpp"

namespace vorn {
namespace {

using E = ProviderError;

class ProviderErrorText : public ::testing::Test {
 protected:
  FakeLocale english_{"en_US"};
  ScopedLocale locale_{english_};
};

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(ProviderErrorText, DescribesEachCaseWithTheProvidersMessage) {
  const std::string cut = repeated("x", 300) + "\u2026";
  const struct {
    const char* name;
    E::Case error;
    std::string expected;
  } rows[] = {
      {"empty message: the base alone", E::unauthorized{""}, "Invalid or expired API key — check it in Settings"},
      {"blank lines only", E::unauthorized{" \n\t\r\n \u2028 "}, "Invalid or expired API key — check it in Settings"},
      {"status filled in", E::serverError{502, ""}, "Provider error (502) — try again in a moment"},
      {"indented lines joined by one blank", E::rateLimited{"  first line\n\t second line  "},
       "Provider rate limited (429) — try again in a moment:first line second line"},
      {"every line separator splits", E::malformedResponse{"a\vb\fc\rd\r\ne\u0085f\u2028g\u2029h"},
       "The provider returned an unreadable response — try again:a b c d e f g h"},
      {"400 characters cut to 300", E::unauthorized{repeated("x", 400)},
       "Invalid or expired API key — check it in Settings:" + cut},
      {"300 characters kept whole", E::unauthorized{repeated("x", 300)},
       "Invalid or expired API key — check it in Settings:" + repeated("x", 300)},
      // A flag is one user-perceived character of eight bytes: the cut counts characters.
      {"characters, not bytes", E::unauthorized{repeated("\U0001F1E8\U0001F1F3", 301)},
       "Invalid or expired API key — check it in Settings:" + repeated("\U0001F1E8\U0001F1F3", 300) + "\u2026"},
      {"bad request: the message as it is", E::badRequest{"line one\n  line two"}, "line one\n  line two"},
      {"bad request of blanks stays blanks", E::badRequest{"   "}, "   "},
      {"network keeps line breaks", E::network{"Could not connect\nto host"}, "Network error: Could not connect\nto host"},
      {"truncated", E::truncated{}, "The AI output hit the provider's length limit and was cut off"},
      {"empty transcript", E::emptyTranscript{}, "Nothing transcribed yet"},
  };
  for (const auto& row : rows) {
    const ProviderError error(row.error);
    EXPECT_EQ(error.errorDescription(), row.expected) << row.name;
    EXPECT_STREQ(error.what(), row.expected.c_str()) << row.name;
  }
}

TEST_F(ProviderErrorText, SecretsAreRedactedBeforeTheyAreKept) {
  const std::string key = "live-0123456789abcdef";
  const struct {
    const char* name;
    std::string message;
    std::string expected;
  } rows[] = {
      {"the request's own key, wherever it is", "key " + key + " (" + key + ") refused",
       "key [redacted] ([redacted]) refused"},
      {"a bearer token, any case", "Incorrect API key provided: bearer  tok_AbCd.EfGh-IjKl",
       "Incorrect API key provided: bearer  [redacted]"},
      {"a bearer token ends at a quote", R"({"authorization":"Bearer abcdefgh12345678","x":1})",
       R"({"authorization":"Bearer [redacted]","x":1})"},
      {"sk- tokens", "keys sk-proj-AbCd_1234567 and sk-ant-api03-xyzxyzxyz", "keys [redacted] and [redacted]"},
      {"the key inside a bearer token", "Bearer sk-" + key, "Bearer [redacted]"},
      {"short words are not secrets", "Bearer token missing; task-list sk-1 ok", "Bearer token missing; task-list sk-1 ok"},
      {"sk- inside a word is not a key", "disk-abcdefghijkl", "disk-abcdefghijkl"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ProviderError::redactingSecrets(row.message, key), row.expected) << row.name;
    const ProviderError kept(E::unauthorized{row.message}, key);
    EXPECT_EQ(kept, ProviderError(E::unauthorized{row.expected})) << row.name;
    EXPECT_EQ(kept.errorDescription().find(key), std::string::npos) << row.name;
  }
  // Every case that carries a message is redacted, also without the key.
  for (const E::Case& error : std::vector<E::Case>{E::rateLimited{"Bearer abcdefgh1"}, E::serverError{500, "sk-abcdefgh"},
                                                   E::badRequest{"sk-abcdefgh"}, E::network{"sk-abcdefgh"},
                                                   E::malformedResponse{"sk-abcdefgh"}}) {
    const std::string text = ProviderError(error).errorDescription();
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdefgh"), std::string::npos) << text;
  }
  EXPECT_EQ(ProviderError::redactingSecrets("a k in a text", "k"), "a k in a text") << "a one-letter key is no secret";
}

TEST_F(ProviderErrorText, ChineseLocaleUsesTheTranslations) {
  FakeLocale chinese("zh_CN");
  ScopedLocale scoped(chinese);
  EXPECT_EQ(ProviderError(E::serverError{503, "down"}).errorDescription(), "服务商出错（503）——请稍后再试:down");
  EXPECT_EQ(ProviderError(E::network{"refused"}).errorDescription(), "网络错误：refused");
}

TEST(ProviderErrorEquality, ComparesCaseAndValues) {
  EXPECT_EQ(ProviderError(E::serverError{500, "a"}), ProviderError(E::serverError{500, "a"}));
  EXPECT_NE(ProviderError(E::serverError{500, "a"}), ProviderError(E::serverError{502, "a"}));
  EXPECT_NE(ProviderError(E::unauthorized{"a"}), ProviderError(E::badRequest{"a"}));
}

TEST(ProviderProfileJSON, RoundTripsAndRefusesOtherKinds) {
  const ProviderProfile profile{.id = testing::uuid(7),
                                .name = "Work",
                                .kind = ProviderProtocolKind::openAIChat,
                                .baseURL = "https://api.example.test/v1",
                                .model = "m-1"};
  const std::string json = encodeJSON(profile);
  EXPECT_EQ(json, R"({"id":")" + profile.id.uuidString() +
                      R"(","name":"Work","kind":"openai-chat","baseURL":"https://api.example.test/v1","model":"m-1"})");
  EXPECT_EQ(decodeJSON<ProviderProfile>(json), profile);
  EXPECT_EQ(decodeJSON<std::vector<ProviderProfile>>("[" + json + "," + json + "]").size(), 2u);

  for (const char* kind : {"\"openai\"", "\"OPENAI-CHAT\"", "\"\"", "1", "null"}) {
    std::string other = json;
    other.replace(other.find("\"openai-chat\""), 13, kind);
    EXPECT_THROW(decodeJSON<ProviderProfile>(other), JSONDecodingError) << kind;
  }
  EXPECT_THROW(decodeJSON<ProviderProfile>(R"({"id":")" + profile.id.uuidString() + R"(","name":"n","kind":"openai-chat","baseURL":"b"})"),
               JSONDecodingError)
      << "model missing";
  EXPECT_EQ(fromRawValue<ProviderProtocolKind>("openai-chat"), ProviderProtocolKind::openAIChat);
  EXPECT_EQ(allCases<ProviderProtocolKind>().size(), 1u);
}

}  // namespace
}  // namespace vorn
