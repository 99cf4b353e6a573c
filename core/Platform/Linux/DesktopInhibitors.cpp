// The power assertions of a Linux desktop: the idle and sleep inhibitors its services
// keep, read over D-Bus once per query. Programs that must keep the machine awake (a
// browser in a call, a video player) register an inhibitor with whichever service the
// desktop runs, and the desktop's own services pass the request on: which API each
// program uses, what each service lists and how the fields are mapped is written down,
// with where each fact came from, in docs/ARCHITECTURE.md ("Inhibitors").
//
// Each source is asked within its own budget (kSourceBudget) and is optional: a bus or a
// service that is absent, answers with an error or in an unexpected form, or does not
// answer in time adds nothing. Lists are read up to kMaxInhibitors entries and texts up to
// kMaxText bytes, so a service that answers with too much costs a bounded amount.

#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "Platform/Linux/DesktopBus.hpp"
#include "Platform/PowerAssertions.hpp"

namespace vorn {

namespace {

using desktopbus::Bus;
using desktopbus::Call;
using desktopbus::Conversation;
using desktopbus::Deadline;
using desktopbus::Message;

constexpr std::chrono::milliseconds kSourceBudget{50};
constexpr std::size_t kMaxInhibitors = 256;
constexpr std::size_t kMaxText = 512;

constexpr std::string_view kDisplaySleep = "PreventUserIdleDisplaySleep";
constexpr std::string_view kSystemSleep = "PreventUserIdleSystemSleep";

Deadline budget() { return std::chrono::steady_clock::now() + kSourceBudget; }

// At most kMaxText bytes, cut before a character rather than inside one (sd-bus hands out
// valid UTF-8 only).
std::string bounded(const char* text) {
  std::string_view view = text ? text : "";
  if (view.size() > kMaxText) {
    std::size_t end = kMaxText;
    while (end > 0 && (static_cast<unsigned char>(view[end]) & 0xC0) == 0x80) --end;
    view = view.substr(0, end);
  }
  return std::string(view);
}

// logind's "what" (and KDE's, which follows it): a colon-separated list of lock kinds.
// Idle inhibition keeps the screen on and the session from idling, which implies the
// machine stays awake; sleep inhibition keeps the machine awake. Other kinds (shutdown,
// the power keys, the lid switch) keep nothing awake.
std::optional<std::string> typeOfWhat(std::string_view what) {
  bool idle = false;
  bool sleep = false;
  while (!what.empty()) {
    const auto colon = what.find(':');
    const std::string_view kind = what.substr(0, colon);
    idle = idle || kind == "idle";
    sleep = sleep || kind == "sleep";
    what = colon == std::string_view::npos ? std::string_view() : what.substr(colon + 1);
  }
  if (idle) return std::string(kDisplaySleep);
  if (sleep) return std::string(kSystemSleep);
  return std::nullopt;
}

// A "delay" lock only postpones a suspend for a moment: it keeps nothing awake.
bool blocks(std::string_view mode) { return mode == "block" || mode == "block-weak"; }

std::optional<std::int32_t> processID(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
  return static_cast<std::int32_t>(pid);
}

// --- systemd-logind: ListInhibitors() → a(ssssuu) what, who, why, mode, uid, pid ----------

void readLogind(std::vector<PowerAssertionRecord>& out) {
  const Deadline deadline = budget();
  Conversation bus(Bus::system, deadline);
  Message reply = bus.call({"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "ListInhibitors", {}},
                           deadline);
  if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "(ssssuu)") <= 0) return;
  // Only this user's locks: another user's call is not ours to record.
  const std::uint32_t self = ::getuid();
  for (std::size_t n = 0; n < kMaxInhibitors; ++n) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    std::uint32_t uid = 0, pid = 0;
    if (sd_bus_message_read(reply.get(), "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) <= 0) break;
    if (uid != self) continue;
    out.push_back({.type = blocks(mode) ? typeOfWhat(what) : std::nullopt,
                   .processName = bounded(who),
                   .name = bounded(why),
                   .pid = processID(pid),
                   .source = "logind"});
  }
}

// --- GNOME: GetInhibitors() → ao, then per inhibitor GetAppId, GetReason, GetFlags -------

constexpr std::uint32_t kGnomeSuspend = 4;
constexpr std::uint32_t kGnomeIdle = 8;

std::optional<std::string> readString(const Message& reply) {
  const char* text = nullptr;
  if (!reply || sd_bus_message_read(reply.get(), "s", &text) <= 0) return std::nullopt;
  return bounded(text);
}

void readGnome(Conversation& bus, std::vector<PowerAssertionRecord>& out) {
  const Deadline deadline = budget();
  Message reply = bus.call({"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
                            "GetInhibitors", {}},
                           deadline);
  if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "o") <= 0) return;
  std::vector<std::string> paths;
  for (const char* path = nullptr;
       paths.size() < kMaxInhibitors && sd_bus_message_read(reply.get(), "o", &path) > 0;) {
    paths.emplace_back(path);
  }
  std::vector<Call> calls;
  for (const std::string& path : paths) {
    for (const char* member : {"GetAppId", "GetReason", "GetFlags"}) {
      calls.push_back({"org.gnome.SessionManager", path, "org.gnome.SessionManager.Inhibitor", member, {}});
    }
  }
  const std::vector<Message> replies = bus.callAll(calls, deadline);
  for (std::size_t i = 0; i + 2 < replies.size(); i += 3) {
    const auto appID = readString(replies[i]);
    const auto reason = readString(replies[i + 1]);
    std::uint32_t flags = 0;
    // An inhibitor that went away meanwhile, or that answers oddly, is left out.
    if (!appID || !reason || !replies[i + 2] || sd_bus_message_read(replies[i + 2].get(), "u", &flags) <= 0) continue;
    std::optional<std::string> type;
    if (flags & kGnomeIdle) {
      type = std::string(kDisplaySleep);
    } else if (flags & kGnomeSuspend) {
      type = std::string(kSystemSleep);
    }
    out.push_back({.type = std::move(type), .processName = *appID, .name = *reason, .pid = std::nullopt,
                   .source = "GNOME"});
  }
}

// --- KDE: the PolicyAgent's ActiveInhibitions property → a(ssssu) what, who, why, mode,
// flags; before it existed, ListInhibitions() → the (application, reason) pairs ----------

constexpr std::uint32_t kKdeActive = 1;

bool readKdeActiveInhibitions(Conversation& bus, Deadline deadline, std::vector<PowerAssertionRecord>& out) {
  Message reply = bus.call({"org.kde.Solid.PowerManagement.PolicyAgent", "/org/kde/Solid/PowerManagement/PolicyAgent",
                            "org.freedesktop.DBus.Properties", "Get",
                            [](sd_bus_message* m) {
                              return sd_bus_message_append(m, "ss", "org.kde.Solid.PowerManagement.PolicyAgent",
                                                           "ActiveInhibitions");
                            }},
                           deadline);
  if (!reply || sd_bus_message_enter_container(reply.get(), 'v', "a(ssssu)") <= 0 ||
      sd_bus_message_enter_container(reply.get(), 'a', "(ssssu)") <= 0) {
    return false;
  }
  for (std::size_t n = 0; n < kMaxInhibitors; ++n) {
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    std::uint32_t flags = 0;
    if (sd_bus_message_read(reply.get(), "(ssssu)", &what, &who, &why, &mode, &flags) <= 0) break;
    const bool holds = blocks(mode) && (flags & kKdeActive);
    out.push_back({.type = holds ? typeOfWhat(what) : std::nullopt,
                   .processName = bounded(who),
                   .name = bounded(why),
                   .pid = std::nullopt,
                   .source = "KDE"});
  }
  return true;
}

// ListInhibitions is declared a{ss} but has been sent as a(ss) and as aas over the years;
// each form is read. Every inhibition the agent enforces at least keeps the session from
// being suspended.
void readKdeInhibitionList(Conversation& bus, Deadline deadline, std::vector<PowerAssertionRecord>& out) {
  Message reply = bus.call({"org.kde.Solid.PowerManagement.PolicyAgent", "/org/kde/Solid/PowerManagement/PolicyAgent",
                            "org.kde.Solid.PowerManagement.PolicyAgent", "ListInhibitions", {}},
                           deadline);
  if (!reply) return;
  const auto add = [&](const char* who, const char* why) {
    out.push_back({.type = std::string(kSystemSleep), .processName = bounded(who), .name = bounded(why),
                   .pid = std::nullopt, .source = "KDE"});
  };
  sd_bus_message* m = reply.get();
  if (sd_bus_message_has_signature(m, "a(ss)") > 0 || sd_bus_message_has_signature(m, "a{ss}") > 0) {
    const bool dictionary = sd_bus_message_has_signature(m, "a{ss}") > 0;
    if (sd_bus_message_enter_container(m, 'a', dictionary ? "{ss}" : "(ss)") <= 0) return;
    for (std::size_t n = 0; n < kMaxInhibitors; ++n) {
      const char *who = nullptr, *why = nullptr;
      if (sd_bus_message_read(m, dictionary ? "{ss}" : "(ss)", &who, &why) <= 0) break;
      add(who, why);
    }
  } else if (sd_bus_message_has_signature(m, "aas") > 0) {
    if (sd_bus_message_enter_container(m, 'a', "as") <= 0) return;
    for (std::size_t n = 0; n < kMaxInhibitors && sd_bus_message_enter_container(m, 'a', "s") > 0; ++n) {
      const char *who = nullptr, *why = nullptr;
      const bool pair = sd_bus_message_read(m, "s", &who) > 0 && sd_bus_message_read(m, "s", &why) > 0;
      // Whatever else the inner list holds is passed over.
      while (sd_bus_message_at_end(m, 0) == 0 && sd_bus_message_skip(m, "s") >= 0) {
      }
      if (sd_bus_message_exit_container(m) < 0) break;
      if (pair) add(who, why);
    }
  }
}

void readKde(Conversation& bus, std::vector<PowerAssertionRecord>& out) {
  const Deadline deadline = budget();
  if (!readKdeActiveInhibitions(bus, deadline, out)) readKdeInhibitionList(bus, deadline, out);
}

// --- org.freedesktop.PowerManagement.Inhibit: GetInhibitors() → as, the holders' names
// (a listing some power managers add to the standard interface, which has none) --------

void readPowerManagement(Conversation& bus, std::vector<PowerAssertionRecord>& out) {
  const Deadline deadline = budget();
  Message reply = bus.call({"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                            "org.freedesktop.PowerManagement.Inhibit", "GetInhibitors", {}},
                           deadline);
  if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "s") <= 0) return;
  for (std::size_t n = 0; n < kMaxInhibitors; ++n) {
    const char* who = nullptr;
    if (sd_bus_message_read(reply.get(), "s", &who) <= 0) break;
    out.push_back({.type = std::string(kSystemSleep), .processName = bounded(who), .name = "", .pid = std::nullopt,
                   .source = "PowerManagement"});
  }
}

class DesktopInhibitors final : public PowerAssertions {
 public:
  std::optional<std::vector<PowerAssertionRecord>> assertions() const override {
    std::vector<PowerAssertionRecord> records;
    readLogind(records);
    Conversation session(Bus::session, budget());
    if (session.connected()) {
      readGnome(session, records);
      readKde(session, records);
      readPowerManagement(session, records);
    }
    return records;
  }
};

}  // namespace

const PowerAssertions& PowerAssertions::system() {
  static const DesktopInhibitors instance;
  return instance;
}

}  // namespace vorn
