// One model-service generation with a 256 KB reply over loopback: OpenAIChatClient's
// complete() against the curl command-line tool posting the same body to the same
// server, per call, and the ratio. Run: ./bench/vorn-bench-net [calls]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Net/OpenAIChatClient.hpp"
#include "support/LoopbackHTTPServer.hpp"

// POSIX leaves this declaration to the program; runCurl passes it on so that curl inherits this
// process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using vorn::testing::LoopbackHTTPServer;
using vorn::testing::ScriptedReply;

// Works on its own copy, so the caller's order is kept. An even count takes the upper of the two
// middle values: 100 samples give index 50, the 51st smallest. The list must not be empty, which
// main ensures by making at least one call.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Returns curl's exit status, or -1 when it could not be started or was ended by a signal.
int runCurl(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The pointers borrow from the caller's strings, which outlive the spawn; the cast only
  // satisfies the signature.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // Blocks until curl exits, so a timed call covers process start to finish, and reaps the child.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  // The letter needs no JSON escaping, so the text can be spliced in as it is and its length later
  // serves as the check.
  const std::string text(256 * 1024, 'w');
  const std::string reply =
      R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":")" + text +
      R"("}]}]})";
  LoopbackHTTPServer server;
  server.respond([&](const auto&) { return ScriptedReply::json(200, reply); });

  vorn::OpenAIChatClient client(server.url("/v1"), "sk-bench", "m", vorn::OpenAIChatClient::defaultConfiguration(),
                                vorn::OpenAIChatClient::RetryPolicy::none());
  // Written by hand to match the arguments of complete() below; change both together.
  const std::string body = R"({"model":"m","input":"summarise","temperature":0.2,"max_output_tokens":4096})";
  const std::filesystem::path bodyFile = std::filesystem::temp_directory_path() / "vorn-bench-net-body.json";
  // The temporary stream closes at the end of this statement, so the body is on disk before curl
  // opens it.
  std::ofstream(bodyFile) << body;
  const std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H",
                                         "Authorization: Bearer sk-bench", "-H", "Content-Type: application/json",
                                         "--data-binary", "@" + bodyFile.string(), server.url("/v1/responses")};

  // Warm both roads once.
  client.complete(std::nullopt, "summarise", false, 0.2, 4096, std::nullopt);
  runCurl(curl);

  std::vector<double> ours, theirs;
  for (int i = 0; i < calls; ++i) {
    auto start = Clock::now();
    const std::string got = client.complete(std::nullopt, "summarise", false, 0.2, 4096, std::nullopt);
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Checked after the sample is taken, so the comparison is not timed.
    if (got.size() != text.size()) {
      std::fprintf(stderr, "wrong reply\n");
      return 1;
    }
    start = Clock::now();
    if (runCurl(curl) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::filesystem::remove(bodyFile);

  // A ratio below 1 means complete() had the lower median.
  const double a = median(ours), b = median(theirs);
  std::printf("complete() with a 256 KB reply, %d calls each (median per call)\n", calls);
  std::printf("  OpenAIChatClient.complete  %8.3f ms\n", a);
  std::printf("  curl command line          %8.3f ms\n", b);
  std::printf("  ratio ours / curl          %8.3f\n", a / b);
  return 0;
}
