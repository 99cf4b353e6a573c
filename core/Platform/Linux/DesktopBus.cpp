#include "Platform/Linux/DesktopBus.hpp"

#include <cstdlib>

namespace vorn::desktopbus {

namespace {

// The process's connection of one bus and the address it was made for.
struct State {
  std::mutex mutex;
  sd_bus* bus = nullptr;
  std::string address;
};

State& state(Bus bus) {
  static State system;
  static State session;
  return bus == Bus::system ? system : session;
}

// What is left of the time until `deadline`, in the microseconds sd-bus counts in; 0 once
// it has passed (sd-bus reads a timeout of 0 as "its default", so callers stop at 0).
std::uint64_t remaining(Deadline deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::microseconds>(left).count()));
}

sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// Drives the connection until the bus has accepted us (authentication and Hello) or the
// deadline passes. sd-bus would otherwise wait for that without a limit inside its first
// call, which a bus that accepts the socket but never answers would turn into a hang.
bool awaitReady(sd_bus* bus, Deadline deadline) {
  for (;;) {
    if (sd_bus_is_open(bus) <= 0) return false;
    if (sd_bus_is_ready(bus) > 0) return true;
    const int processed = sd_bus_process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    const std::uint64_t left = remaining(deadline);
    if (left == 0 || sd_bus_wait(bus, left) < 0) return false;
  }
}

Message newCall(sd_bus* bus, const Call& call) {
  sd_bus_message* message = nullptr;
  if (sd_bus_message_new_method_call(bus, &message, call.destination, call.path.c_str(), call.interface,
                                     call.member) < 0) {
    return {};
  }
  Message owned(message);
  // A service that is not running stays so: asking about inhibitors must not start one.
  if (sd_bus_message_set_auto_start(message, 0) < 0) return {};
  if (call.arguments && call.arguments(message) < 0) return {};
  return owned;
}

bool isReply(sd_bus_message* message) { return message && !sd_bus_message_is_method_error(message, nullptr); }

}  // namespace

std::optional<std::string> address(Bus bus) {
  const auto environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  if (bus == Bus::system) {
    return environment("DBUS_SYSTEM_BUS_ADDRESS").value_or("unix:path=/run/dbus/system_bus_socket");
  }
  if (auto session = environment("DBUS_SESSION_BUS_ADDRESS")) return session;
  if (auto runtime = environment("XDG_RUNTIME_DIR")) return "unix:path=" + *runtime + "/bus";
  return std::nullopt;
}

Conversation::Conversation(Bus bus, Deadline connectBy) {
  State& s = state(bus);
  lock_ = std::unique_lock(s.mutex);
  connection_ = &s.bus;
  const std::optional<std::string> where = address(bus);
  if (s.bus && (!where || *where != s.address || sd_bus_is_open(s.bus) <= 0)) s.bus = sd_bus_close_unref(s.bus);
  if (!where) return;
  if (!s.bus) {
    s.bus = connect(*where);
    s.address = *where;
  }
  if (!s.bus) return;
  if (!awaitReady(s.bus, connectBy)) {
    s.bus = sd_bus_close_unref(s.bus);
    return;
  }
  // Late replies of earlier conversations and signals: nobody waits for them any more.
  while (sd_bus_process(s.bus, nullptr) > 0) {
  }
  bus_ = s.bus;
  dropIfClosed();
}

Conversation::~Conversation() = default;

void Conversation::dropIfClosed() {
  if (bus_ && sd_bus_is_open(bus_) <= 0) {
    *connection_ = sd_bus_close_unref(*connection_);
    bus_ = nullptr;
  }
}

Message Conversation::call(const Call& call, Deadline deadline) {
  if (!bus_) return {};
  const std::uint64_t left = remaining(deadline);
  if (left == 0) return {};
  Message message = newCall(bus_, call);
  if (!message) return {};
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int result = sd_bus_call(bus_, message.get(), left, &error, &reply);
  sd_bus_error_free(&error);
  Message owned(reply);
  dropIfClosed();
  if (result < 0 || !isReply(owned.get())) return {};
  return owned;
}

std::vector<Message> Conversation::callAll(const std::vector<Call>& calls, Deadline deadline) {
  std::vector<Message> replies(calls.size());
  if (!bus_ || calls.empty()) return replies;

  struct Pending {
    std::vector<Message>* replies;
    std::size_t index;
    std::size_t* open;
  };
  std::size_t open = 0;
  std::vector<Pending> pending(calls.size());
  std::vector<sd_bus_slot*> slots(calls.size(), nullptr);
  const auto handler = [](sd_bus_message* reply, void* userdata, sd_bus_error*) -> int {
    auto* p = static_cast<Pending*>(userdata);
    if (isReply(reply)) (*p->replies)[p->index] = Message(sd_bus_message_ref(reply));
    --*p->open;
    return 1;
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::uint64_t left = remaining(deadline);
    if (left == 0) break;
    Message message = newCall(bus_, calls[i]);
    if (!message) continue;
    pending[i] = {&replies, i, &open};
    if (sd_bus_call_async(bus_, &slots[i], message.get(), handler, &pending[i], left) >= 0) ++open;
  }
  while (open > 0 && sd_bus_is_open(bus_) > 0) {
    const int processed = sd_bus_process(bus_, nullptr);
    if (processed < 0) break;
    if (processed > 0) continue;
    const std::uint64_t left = remaining(deadline);
    if (left == 0 || sd_bus_wait(bus_, left) < 0) break;
  }
  // Calls still unanswered are given up: their replies, should they come, find no slot.
  for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
  dropIfClosed();
  return replies;
}

}  // namespace vorn::desktopbus
