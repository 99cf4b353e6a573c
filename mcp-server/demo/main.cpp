// vorn-demo LIBRARY_DIR VORN_MCP
// Writes the sample library into LIBRARY_DIR, then runs a short scripted session against
// the server binary VORN_MCP over its standard input and output, as an MCP client would,
// and prints each request and what the assistant would read.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DemoLibrary.hpp"

namespace {

// The server as a child process, spoken to one line at a time.
class Server {
 public:
  // Two pipes join the processes: `in` carries requests to the child's standard input, `out`
  // brings its standard output back.
  Server(const std::string& binary, const std::string& library) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("cannot create pipes");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot start " + binary);
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      // If the child kept this writing end, it would hold its own input open and never see it end.
      close(in[1]);
      close(out[0]);
      setenv("VORN_LOG_STDERR", "0", 1);
      execl(binary.c_str(), binary.c_str(), "--library", library.c_str(), static_cast<char*>(nullptr));
      // Reached only when execl fails, since on success it does not return.
      std::perror(binary.c_str());
      // Unlike exit, _exit does not flush the output buffers copied from the parent, so text still
      // waiting there is not printed twice.
      _exit(127);
    }
    close(in[0]);
    // With its own copy of the writing end open, the parent would never see end of file after the
    // server exits.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  // The input must be closed before the wait, or the server would go on waiting for requests while
  // this waits for the server.
  ~Server() {
    std::fclose(to_);  // end of input ends the server
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  // Sends one request and blocks until one line comes back, taking that line as the answer. dump()
  // without indentation escapes line breaks inside strings, so a request is always a single line.
  nlohmann::json ask(const nlohmann::json& request) {
    std::string line = request.dump() + "\n";
    std::fputs(line.c_str(), to_);
    // A stream on a pipe is buffered; without the flush the request could stay here while both
    // sides wait.
    std::fflush(to_);
    std::string answer;
    char buffer[4096];
    // fgets takes at most 4095 characters at a time, so a 10000-character line arrives as 4095,
    // 4095 and 1810, and only the last piece ends in a newline.
    while (std::fgets(buffer, sizeof buffer, from_)) {
      answer += buffer;
      if (answer.back() == '\n') break;
    }
    if (answer.empty()) throw std::runtime_error("the server closed its output");
    return nlohmann::json::parse(answer);
  }

 private:
  pid_t pid_;
  FILE* to_;
  FILE* from_;
};

void heading(const std::string& text) { std::cout << "\n\033[1m\u2500\u2500 " << text << "\033[0m\n"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vorn-demo LIBRARY_DIR VORN_MCP\n";
    return 2;
  }
  try {
    std::string meetingID = vorn::demo::writeDemoLibrary(argv[1]);
    // The first eight characters are the UUID's first group, up to the hyphen; the calls below
    // name the meeting by this prefix.
    std::string shortID = meetingID.substr(0, 8);
    std::cout << "Sample library written to " << argv[1] << " (3 meetings, consent on, 1 known voice).\n"
              << "Session with: " << argv[2] << " --library " << argv[1] << "\n";
    // Started only once the library is complete, because the child opens the same folder.
    Server server(argv[2], argv[1]);
    int id = 0;
    auto request = [&](const std::string& method, nlohmann::json params) {
      return server.ask({{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", std::move(params)}});
    };

    heading("initialize");
    auto hello = request("initialize", {{"protocolVersion", "2025-06-18"},
                                        {"capabilities", nlohmann::json::object()},
                                        {"clientInfo", {{"name", "vorn-demo"}, {"version", "1.0"}}}});
    std::cout << "server " << hello["result"]["serverInfo"]["name"].get<std::string>() << " "
              << hello["result"]["serverInfo"]["version"].get<std::string>() << ", protocol "
              << hello["result"]["protocolVersion"].get<std::string>() << "\n";

    heading("tools/list");
    const nlohmann::json tools = request("tools/list", nlohmann::json::object());
    for (const auto& tool : tools["result"]["tools"]) {
      std::cout << "  " << tool["name"].get<std::string>() << " \u2014 " << tool["title"].get<std::string>() << "\n";
    }

    const std::vector<std::pair<std::string, nlohmann::json>> calls{
        {"meetings_list", nlohmann::json::object()},
        {"meetings_search", {{"query", "pricing"}}},
        {"meeting_get", {{"meeting_ids", {shortID}}}},
        {"transcript_get", {{"meeting_id", shortID}, {"limit", 4}}},
    };
    for (const auto& [name, arguments] : calls) {
      heading("tools/call " + name + " " + arguments.dump());
      auto answer = request("tools/call", {{"name", name}, {"arguments", arguments}});
      const auto& result = answer["result"];
      // A tool's own error is printed and the session goes on. A reply with no result at all makes
      // value() throw, which ends the run with status 1.
      if (result.value("isError", false)) std::cout << "(error result)\n";
      for (const auto& content : result["content"]) std::cout << content["text"].get<std::string>() << "\n";
    }
  } catch (const std::exception& e) {
    // Unwinding has already destroyed a started Server, so its child has been waited for by now.
    std::cerr << "vorn-demo: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
