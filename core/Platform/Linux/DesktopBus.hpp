#pragma once
// Short conversations with the desktop's D-Bus message buses (the system bus and the
// session bus) over sd-bus, for readers that must never hold up their caller: every step
// has a deadline, no call starts a service that is not already running (auto-start is
// off), and a bus that cannot be reached or does not answer in time gives nothing.
//
// The process keeps one connection per bus, made on first use and reused by every
// conversation. It is made again when the bus has gone away or the environment now names
// another bus (DBUS_SYSTEM_BUS_ADDRESS, DBUS_SESSION_BUS_ADDRESS), at the next
// conversation, never in the background. Replies that arrive after their deadline, and
// signals, are discarded when the next conversation starts.
//
// Thread: any. A conversation holds its bus for as long as it lives, so conversations on
// one bus take turns; keep them short.

#include <systemd/sd-bus.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::desktopbus {

enum class Bus { system, session };

using Deadline = std::chrono::steady_clock::time_point;

// The address of the bus: DBUS_SYSTEM_BUS_ADDRESS, else the well-known system socket;
// DBUS_SESSION_BUS_ADDRESS, else "bus" in XDG_RUNTIME_DIR. None when nothing names one.
std::optional<std::string> address(Bus bus);

// An owned message (a reply); empty when there is none.
class Message {
 public:
  Message() = default;
  explicit Message(sd_bus_message* adopted) : message_(adopted) {}
  ~Message() { sd_bus_message_unref(message_); }
  Message(Message&& other) noexcept : message_(std::exchange(other.message_, nullptr)) {}
  Message& operator=(Message&& other) noexcept {
    std::swap(message_, other.message_);
    return *this;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  explicit operator bool() const { return message_ != nullptr; }
  sd_bus_message* get() const { return message_; }

 private:
  sd_bus_message* message_ = nullptr;
};

// One method call: where it goes and how its arguments are written (none by default).
struct Call {
  const char* destination;
  std::string path;
  const char* interface;
  const char* member;
  std::function<int(sd_bus_message*)> arguments;
};

// One turn on a bus: connected (or not) when made, the bus held until it is destroyed.
class Conversation {
 public:
  // Connects when needed, waiting for the bus to accept us until `connectBy`.
  Conversation(Bus bus, Deadline connectBy);
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  bool connected() const { return bus_ != nullptr; }

  // The reply of one call, or none when the call failed, the service answered with an
  // error, or no answer came by `deadline`.
  Message call(const Call& call, Deadline deadline);
  // The calls sent together and their replies, in the order of `calls`, each none as for
  // call(); waits until every reply is in or `deadline` passes.
  std::vector<Message> callAll(const std::vector<Call>& calls, Deadline deadline);

 private:
  void dropIfClosed();

  std::unique_lock<std::mutex> lock_;
  sd_bus** connection_;  // the process's connection of this bus (owned by the bus's state)
  sd_bus* bus_ = nullptr;  // *connection_ while connected
};

}  // namespace vorn::desktopbus
