/*
 * Answers inhibitor queries over a private bus from lists held in memory. Each class registers its
 * handlers in its constructor, and a handler builds its reply from the list as it stands when the
 * call arrives, so a later set shows in the next answer. Tests pass in the bus, check ready, set a
 * list and then let the code under test query it. Before any set the lists are empty, which yields
 * a valid empty array and not an error.
 */
#pragma once
// Stand-ins for the desktop services that keep idle and sleep inhibitors, each a
// FakeBusService on a private bus answering the listing its real counterpart offers,
// with a list the test sets (and may change while the service runs).

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "PrivateBus.hpp"

namespace vorn::testing {

// systemd-logind on the system bus: ListInhibitors() → a(ssssuu).
class FakeLogind {
 public:
  struct Inhibitor {
    std::string what, who, why, mode;
    // Entries belong to the user running the test unless a test says otherwise.
    std::uint32_t uid = static_cast<std::uint32_t>(::getuid());
    std::uint32_t pid = 0;
  };

  explicit FakeLogind(const PrivateBus& bus) : service_(bus.address(), "org.freedesktop.login1") {
    service_.on("ListInhibitors", [this](sd_bus_message* call) {
      FakeBusService::reply(call, [this](sd_bus_message* r) {
        int e = sd_bus_message_open_container(r, 'a', "(ssssuu)");
        for (const Inhibitor& i : inhibitors_) {
          // sd-bus reports failure as a negative number. Once e is negative the remaining appends
          // are skipped, so the first error is the one returned and no half-built array is closed
          // as if complete.
          if (e >= 0) e = sd_bus_message_append(r, "(ssssuu)", i.what.c_str(), i.who.c_str(), i.why.c_str(),
                                                i.mode.c_str(), i.uid, i.pid);
        }
        return e < 0 ? e : sd_bus_message_close_container(r);
      });
    });
  }
  bool ready() const { return service_.ready(); }
  void set(std::vector<Inhibitor> inhibitors) {
    // The new list is handed to the service's update and not assigned directly, because the
    // handlers read the same vector when calls come in.
    service_.update([&] { inhibitors_ = std::move(inhibitors); });
  }
  FakeBusService& service() { return service_; }

 private:
  FakeBusService service_;
  std::vector<Inhibitor> inhibitors_;
};

// GNOME's session manager: GetInhibitors() → ao, and per inhibitor object GetAppId(),
// GetReason() and GetFlags().
class FakeGnomeSession {
 public:
  struct Inhibitor {
    std::string appID, reason;
    std::uint32_t flags = 0;
  };

  explicit FakeGnomeSession(const PrivateBus& bus) : service_(bus.address(), "org.gnome.SessionManager") {
    service_.on("GetInhibitors", [this](sd_bus_message* call) {
      FakeBusService::reply(call, [this](sd_bus_message* r) {
        int e = sd_bus_message_open_container(r, 'a', "o");
        for (std::size_t i = 0; i < inhibitors_.size(); ++i) {
          if (e >= 0) e = sd_bus_message_append(r, "o", path(i).c_str());
        }
        return e < 0 ? e : sd_bus_message_close_container(r);
      });
    });
    // Registers one getter for all inhibitor objects: the object path of the call selects the
    // entry, and read appends the one value that getter returns. read is captured by copy because
    // the handler outlives this constructor.
    const auto field = [this](const char* member, auto read) {
      service_.on(member, [this, read](sd_bus_message* call) {
        const std::string asked = sd_bus_message_get_path(call);
        for (std::size_t i = 0; i < inhibitors_.size(); ++i) {
          if (asked == path(i)) {
            FakeBusService::reply(call, [&](sd_bus_message* r) { return read(r, inhibitors_[i]); });
            return;
          }
        }
        // Reached when no current entry has the asked path, as when the list shrank after a client
        // fetched it. With two entries, Inhibitor2 finds index 1 while Inhibitor3 gets this error.
        sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownObject", "no inhibitor %s", asked.c_str());
      });
    };
    field("GetAppId", [](sd_bus_message* r, const Inhibitor& i) { return sd_bus_message_append(r, "s", i.appID.c_str()); });
    field("GetReason", [](sd_bus_message* r, const Inhibitor& i) { return sd_bus_message_append(r, "s", i.reason.c_str()); });
    field("GetFlags", [](sd_bus_message* r, const Inhibitor& i) { return sd_bus_message_append(r, "u", i.flags); });
  }
  bool ready() const { return service_.ready(); }
  void set(std::vector<Inhibitor> inhibitors) {
    service_.update([&] { inhibitors_ = std::move(inhibitors); });
  }
  FakeBusService& service() { return service_; }

  // Numbers start at 1, so index 0 is Inhibitor1. A path names a position and not a particular
  // inhibitor: after set, the same path can answer with another entry's data.
  static std::string path(std::size_t i) { return "/org/gnome/SessionManager/Inhibitor" + std::to_string(i + 1); }

 private:
  FakeBusService service_;
  std::vector<Inhibitor> inhibitors_;
};

// KDE's power-management policy agent: the ActiveInhibitions property, a(ssssu).
class FakeKdePolicyAgent {
 public:
  struct Inhibition {
    std::string what, who, why, mode = "block";
    std::uint32_t flags = 3;  // active and allowed
  };

  explicit FakeKdePolicyAgent(const PrivateBus& bus)
      : service_(bus.address(), "org.kde.Solid.PowerManagement.PolicyAgent") {
    // The arguments of the call are not read, so a Get that reaches this handler receives the
    // inhibitions whichever property it names.
    service_.on("Get", [this](sd_bus_message* call) {
      FakeBusService::reply(call, [this](sd_bus_message* r) {
        // A property value travels inside a variant, so there are two containers here: the variant
        // outside, the array inside. They must be closed in reverse order, array first.
        int e = sd_bus_message_open_container(r, 'v', "a(ssssu)");
        if (e >= 0) e = sd_bus_message_open_container(r, 'a', "(ssssu)");
        for (const Inhibition& i : inhibitions_) {
          if (e >= 0) e = sd_bus_message_append(r, "(ssssu)", i.what.c_str(), i.who.c_str(), i.why.c_str(),
                                                i.mode.c_str(), i.flags);
        }
        if (e >= 0) e = sd_bus_message_close_container(r);
        return e < 0 ? e : sd_bus_message_close_container(r);
      });
    });
  }
  bool ready() const { return service_.ready(); }
  void set(std::vector<Inhibition> inhibitions) {
    service_.update([&] { inhibitions_ = std::move(inhibitions); });
  }
  FakeBusService& service() { return service_; }

 private:
  FakeBusService service_;
  std::vector<Inhibition> inhibitions_;
};

}  // namespace vorn::testing
