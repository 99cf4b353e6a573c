/*
 * Works out which catalogued client a Linux process or audio stream belongs to and answers with
 * the catalogue's identifier for it. The evidence is a Flatpak id or a program name, taken from
 * the stream's own fields or from the process's folder under procRoot, and looked up in one
 * constant table. A name without a row is passed on unchanged by the stream and process lookups,
 * while applicationIdentifier answers none for it. Nothing is cached or shared beyond that table,
 * so each call reads /proc afresh and an unreadable entry just moves the search to its next
 * source.
 */
#include "Platform/Linux/ClientIdentity.hpp"

#include <array>
#include <string>

#include "Platform/FileSystem.hpp"

namespace vorn::ClientIdentity {

namespace {

using Kind = Mapping::Kind;

// The Linux builds of the catalogued clients and browsers. Each maps to the identifier
// under which the catalogue finds the client's audio (its audio prefix) and the client
// itself. Clients without a Linux build (Safari, Arc, ego) have no row.
constexpr std::array kTable{
    Mapping{"us.zoom.Zoom", Kind::flatpak, "us.zoom.xos", "Zoom"},
    Mapping{"com.slack.Slack", Kind::flatpak, "com.tinyspeck.slackmacgap", "Slack"},
    Mapping{"com.github.IsmaelMartinez.teams_for_linux", Kind::flatpak, "com.microsoft.teams2", "Microsoft Teams"},
    Mapping{"com.tencent.wemeet", Kind::flatpak, "com.tencent.meeting", "Tencent Meeting"},
    Mapping{"com.alibabainc.dingtalk", Kind::flatpak, "5ZSL2CJU2T.com.dingtalk.meeting", "DingTalk"},
    Mapping{"com.google.Chrome", Kind::flatpak, "com.google.Chrome", "Google Chrome"},
    Mapping{"com.microsoft.Edge", Kind::flatpak, "com.microsoft.edgemac", "Microsoft Edge"},
    Mapping{"com.brave.Browser", Kind::flatpak, "com.brave.Browser", "Brave"},
    Mapping{"zoom", Kind::executable, "us.zoom.xos", "Zoom"},
    Mapping{"slack", Kind::executable, "com.tinyspeck.slackmacgap", "Slack"},
    Mapping{"teams", Kind::executable, "com.microsoft.teams2", "Microsoft Teams"},
    Mapping{"teams-for-linux", Kind::executable, "com.microsoft.teams2", "Microsoft Teams"},
    Mapping{"feishu", Kind::executable, "com.electron.lark.iron", "Feishu"},
    Mapping{"lark", Kind::executable, "com.electron.lark.iron", "Lark"},
    Mapping{"wemeetapp", Kind::executable, "com.tencent.meeting", "Tencent Meeting"},
    Mapping{"com.alibabainc.dingtalk", Kind::executable, "5ZSL2CJU2T.com.dingtalk.meeting", "DingTalk"},
    Mapping{"chrome", Kind::executable, "com.google.Chrome", "Google Chrome"},
    Mapping{"google-chrome", Kind::executable, "com.google.Chrome", "Google Chrome"},
    Mapping{"google-chrome-stable", Kind::executable, "com.google.Chrome", "Google Chrome"},
    Mapping{"msedge", Kind::executable, "com.microsoft.edgemac", "Microsoft Edge"},
    Mapping{"brave", Kind::executable, "com.brave.Browser", "Brave"},
};

// Small files of /proc; a sandbox description or a command line beyond this is not one
// we want to read whole.
constexpr std::size_t kReadLimit = 64 * 1024;

// At most kReadLimit bytes of `file`, none when it cannot be read. A sandboxed process
// controls what its root holds: a FIFO or a device there is refused at once, never read.
std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  try {
    // Files in /proc commonly report a size of 0, so the buffer has the fixed limit and is cut to
    // what was really read. Longer content is truncated at 64 KiB, not refused.
    ReadableFile input(file);
    std::string content(kReadLimit, '\0');
    content.resize(input.readFully(content.data(), content.size()));
    return content;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The result is a view into the argument's characters and lives no longer than they do. Text that
// is all blanks gives an empty view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// "/opt/zoom/zoom" gives "zoom", text without a slash comes back whole, and a path ending in a
// slash gives an empty name, which callers have to allow for.
std::string_view fileName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::filesystem::path processFolder(std::int32_t pid, const std::filesystem::path& procRoot) {
  return procRoot / std::to_string(pid);
}

// The match is exact and case-sensitive, and the row's kind is not compared. A name listed under
// both kinds, as com.alibabainc.dingtalk is, yields its first row, so such rows must agree on
// identifier and client.
const Mapping* row(std::string_view linuxName) {
  for (const Mapping& m : kTable) {
    if (m.linuxName == linuxName) return &m;
  }
  return nullptr;
}

}  // namespace

std::span<const Mapping> table() { return kTable; }

std::string mapped(std::string_view linuxName) {
  const Mapping* found = row(linuxName);
  return std::string(found ? found->identifier : linuxName);
}

std::optional<std::string> applicationIdentifier(std::string_view applicationName) {
  std::string_view name = trimmed(applicationName);
  // The suffix goes before the lookups, so "/usr/share/applications/slack.desktop" becomes a path
  // ending in "slack"; the whole path has no row, its file name has, and the answer is
  // com.tinyspeck.slackmacgap.
  if (name.ends_with(".desktop")) name.remove_suffix(std::string_view(".desktop").size());
  // A Flatpak id or a bare executable name as it stands, else the file name of a path.
  const Mapping* found = row(name);
  if (!found) found = row(fileName(name));
  if (!found) return std::nullopt;
  return std::string(found->identifier);
}

// Reads the description through the process's own root, since Flatpak places it at the top of the
// sandbox's file system. A process outside a sandbox normally has no such file and gives none.
std::optional<std::string> flatpakApplicationID(std::int32_t pid, const std::filesystem::path& procRoot) {
  if (pid <= 0) return std::nullopt;
  const auto info = readSmallFile(processFolder(pid, procRoot) / "root" / ".flatpak-info");
  if (!info) return std::nullopt;
  bool inApplication = false;
  std::string_view rest(*info);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    // Without a final newline the rest becomes empty, which ends the loop after the last line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with('[')) {
      // Every section header resets the flag, so a "name" key in another section is not taken for
      // the application's id.
      inApplication = line == "[Application]";
    } else if (inApplication) {
      const auto equals = line.find('=');
      if (equals != std::string_view::npos && trimmed(line.substr(0, equals)) == "name") {
        const std::string_view name = trimmed(line.substr(equals + 1));
        if (!name.empty()) return std::string(name);
      }
    }
  }
  return std::nullopt;
}

// Tries three sources from most to least reliable: the exe link, the first command-line argument,
// then comm, which the kernel cuts to 15 characters and which therefore may miss a longer name in
// the table.
std::optional<std::string> executableName(std::int32_t pid, const std::filesystem::path& procRoot) {
  if (pid <= 0) return std::nullopt;
  const std::filesystem::path folder = processFolder(pid, procRoot);
  std::error_code error;
  // The error_code form keeps a refused or vanished link from throwing, so the search goes on to
  // cmdline.
  const std::filesystem::path exe = std::filesystem::read_symlink(folder / "exe", error);
  if (!error) {
    std::string name(fileName(exe.native()));
    // A program replaced on disk while it runs reads as "name (deleted)".
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (!name.empty()) return name;
  }
  if (const auto cmdline = readSmallFile(folder / "cmdline")) {
    const std::string_view first(cmdline->c_str());  // up to the first NUL
    if (!first.empty() && !fileName(first).empty()) return std::string(fileName(first));
  }
  if (const auto comm = readSmallFile(folder / "comm")) {
    std::string_view name(*comm);
    if (name.ends_with('\n')) name.remove_suffix(1);
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

std::optional<std::string> resolve(const StreamIdentity& stream, const std::filesystem::path& procRoot) {
  auto found = explain(stream, procRoot);
  if (!found) return std::nullopt;
  return std::move(found->identifier);
}

// The order of the rules decides the answer: the stream's own application id, then the Flatpak id
// of its process, then its binary name. The process's executable name is not consulted here,
// unlike in resolveProcess.
std::optional<Resolution> explain(const StreamIdentity& stream, const std::filesystem::path& procRoot) {
  using Rule = Resolution::Rule;
  const auto throughTable = [](std::string name, Rule rule) {
    const Mapping* found = row(name);
    // Members are initialized in the order written, so the identifier is copied out of name before
    // linuxName moves it away. Swapping the two would leave an unmapped name reading a moved-from
    // string.
    return Resolution{.identifier = std::string(found ? found->identifier : std::string_view(name)),
                      .rule = rule,
                      .linuxName = std::move(name),
                      .client = found ? found->client : std::string_view()};
  };
  if (auto own = nonEmpty(stream.applicationID)) {
    // An id the stream states is returned as it stands, without the table, so a Linux name given
    // here is not translated.
    return Resolution{.identifier = *own, .rule = Rule::applicationID, .linuxName = *own, .client = {}};
  }
  if (stream.pid) {
    if (auto flatpak = flatpakApplicationID(*stream.pid, procRoot)) return throughTable(std::move(*flatpak), Rule::flatpakID);
  }
  if (auto binary = nonEmpty(stream.binary)) return throughTable(std::move(*binary), Rule::binary);
  return std::nullopt;
}

// The Flatpak id comes first because it names the application, whereas the executable inside a
// sandbox may be a launcher or a shared runtime.
std::optional<std::string> resolveProcess(std::int32_t pid, const std::filesystem::path& procRoot) {
  if (auto flatpak = flatpakApplicationID(pid, procRoot)) return mapped(*flatpak);
  if (auto name = executableName(pid, procRoot)) return mapped(*name);
  return std::nullopt;
}

}  // namespace vorn::ClientIdentity
