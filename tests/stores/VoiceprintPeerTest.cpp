/*
 * Enrols a person through a voiceprint store and then puts a `tools/call` request to an MCP server
 * built over the same library folder. The two halves share no object, so what the server answers
 * has to come from what the store left on disk. Enrolment must therefore have finished before the
 * gate is evaluated and the request is answered.
 */
#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Platform/Fake/FakeFileHandle.hpp"
#include "Protocol/RequestLoop.hpp"
#include "Tools/Gate.hpp"
#include "Tools/ToolFactories.hpp"
#include "stores/VoiceprintStoreFixture.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using VoiceprintPeer = testing::VoiceprintStoreTest;

// The MCP server reads the file the store writes, from the same library folder.
TEST_F(VoiceprintPeer, APersonEnrolledWithTheSpeakerModelIsKnownToTheServer) {
  const fs::path library = temp.path();
  MCPConsent::enable(library);
  AppDatabase::onDisk(library);

  // The engine reports `currentSpace` because a library of another space would not be loaded.
  auto store = VoiceprintStore::make(
      std::make_shared<testing::ScriptedSpeakerEngine>(std::string(VoiceprintStoreFile::currentSpace)),
      library / "voiceprints");
  Task<Voiceprint> enrolment = store->register_("Anna", Voiceprint::Source::reading, recording("anna.wav", 6000));
  finish(enrolment);
  const Voiceprint anna = enrolment.value();

  const Gate gate = Gate::evaluate(library);
  // The lambda holds `gate` by reference, so `gate` has to outlive `server`.
  ContextProvider provider = [&gate]() -> const ToolContext& { return gate.requireContext(); };
  MCPServer server(buildTools(provider),
                   StdioTransport{std::make_shared<FakeFileHandle>(), std::make_shared<FakeFileHandle>()},
                   [&] { return MCPConsent::isEnabled(library); });
  const std::string answer =
      *RequestLoop::answer(R"({"id":1,"method":"tools/call","params":{"name":"people_list"}})", server);
  EXPECT_NE(answer.find("1 person known by voice"), std::string::npos) << answer;
  EXPECT_NE(answer.find("`" + anna.id.uuidString().substr(0, 8) + "` Anna"), std::string::npos) << answer;
}

}  // namespace
}  // namespace vorn
