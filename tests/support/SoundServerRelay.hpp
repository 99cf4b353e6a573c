#pragma once
// A relay between the code under test and a test's sound server, over a unix socket of its
// own. What clients send can be held back (it waits in the kernel's buffers) as long as a
// test needs, as a server too busy to read its clients' requests would: a query times out
// on the client's side exactly when the test says, while the server's events and audio go
// on reaching the client. What the server sends can be held back the same way, as clients
// too busy to read would: the server then holds their recordings back. And clients that
// connect while new ones are held are never answered, as a server that has stopped
// answering newcomers: nothing passes for them either way.
//
// Only bytes pass, not the file descriptors a client and server may exchange for shared
// memory: the process's connections made through the relay must not ask for it
// (`clientConfig()` is a client configuration that says so).

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

class SoundServerRelay {
 public:
  // Relays to the server listening at `upstream` (a socket's path); listens in `folder`.
  SoundServerRelay(std::filesystem::path upstream, const std::filesystem::path& folder)
      : upstream_(std::move(upstream)), path_(folder / "relay.sock"), config_(folder / "relay-client.conf") {
    std::ofstream(config_) << "enable-shm = no\nenable-memfd = no\nautospawn = no\n";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(path_);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("the relay cannot listen: " + std::string(std::strerror(errno)));
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    worker_ = std::thread([this] { run(); });
  }

  ~SoundServerRelay() {
    stopping_.store(true);
    poke();
    worker_.join();
    for (const Pair& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.server);
    }
    ::close(listener_);
    ::close(wake_);
  }

  // The address for PULSE_SERVER.
  std::string address() const { return "unix:" + path_.string(); }
  // A client configuration without shared memory, for PULSE_CLIENTCONFIG.
  const std::filesystem::path& clientConfig() const { return config_; }

  // While held, nothing a client sends reaches the server: from the return of the call that
  // holds them on, not a byte more passes.
  void holdRequests(bool held) {
    {
      std::lock_guard lock(requestsPassing_);
      held_.store(held);
    }
    poke();
  }
  // While held, nothing the server sends reaches a client.
  void holdDeliveries(bool held) {
    deliveriesHeld_.store(held);
    poke();
  }
  // While held, a client that connects is never answered, for as long as it stays.
  void holdNewClients(bool held) { newClientsHeld_.store(held); }
  // While held, nothing the server sends reaches the clients connected now; those that
  // connect later are served, as a client whose old connection is starved opens a new one.
  void holdDeliveriesToThoseConnected(bool held) {
    holdConnected_.store(held ? 1 : 2);
    poke();
  }

 private:
  struct Pair {
    int client;
    int server;
    bool stranded = false;  // nothing passes, either way
    bool deliveriesHeld = false;  // nothing the server sends passes
  };

  static sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }

  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
  }

  // Copies what `from` has to `to`; false when either side closed.
  static bool pass(int from, int to) {
    char buffer[65536];
    const ssize_t got = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return got < 0 && (errno == EINTR || errno == EAGAIN);
    for (ssize_t sent = 0; sent < got;) {
      const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += n;
    }
    return true;
  }

  void run() {
    while (!stopping_.load()) {
      const bool held = held_.load();
      if (const int connected = holdConnected_.exchange(0)) {
        for (Pair& pair : pairs_) pair.deliveriesHeld = connected == 1;
      }
      std::vector<pollfd> polled{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& pair : pairs_) {
        const bool deliveriesHeld = deliveriesHeld_.load() || pair.deliveriesHeld;
        polled.push_back({pair.server, static_cast<short>(deliveriesHeld || pair.stranded ? 0 : POLLIN), 0});
        // A held client's requests stay unread; its hang-up is seen once it is let go.
        polled.push_back({pair.client, static_cast<short>(held || pair.stranded ? 0 : POLLIN), 0});
      }
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[0].revents) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
      }
      std::vector<Pair> kept;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& pair = pairs_[i];
        const short fromServer = polled[2 + 2 * i].revents;
        const short fromClient = polled[3 + 2 * i].revents;
        bool open = true;
        if (pair.stranded) {
          open = !((fromServer | fromClient) & (POLLHUP | POLLERR));
        } else {
          if (fromServer && !deliveriesHeld_.load() && !pair.deliveriesHeld) open = pass(pair.server, pair.client);
          // Held while this round polled (the hold pokes the poll awake): what the client
          // sent meanwhile stays unread too.
          if (open && fromClient) {
            std::lock_guard lock(requestsPassing_);
            if (!held_.load()) open = pass(pair.client, pair.server);
          }
        }
        if (open) {
          kept.push_back(pair);
        } else {
          ::close(pair.client);
          ::close(pair.server);
        }
      }
      pairs_ = std::move(kept);
      // After the pairs polled: a pair accepted now has no entry in this round's answers.
      if (polled[1].revents & POLLIN) accept();
    }
  }

  void accept() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(upstream_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    pairs_.push_back({client, server, newClientsHeld_.load()});
  }

  std::filesystem::path upstream_;
  std::filesystem::path path_;
  std::filesystem::path config_;
  int listener_ = -1;
  int wake_ = -1;
  std::atomic<bool> held_{false};
  std::mutex requestsPassing_;  // a hold waits for a client's bytes on their way to the server
  std::atomic<bool> deliveriesHeld_{false};
  std::atomic<bool> newClientsHeld_{false};
  std::atomic<int> holdConnected_{0};  // 1: hold the pairs connected now, 2: let them go
  std::atomic<bool> stopping_{false};
  std::vector<Pair> pairs_;  // the worker's alone
  std::thread worker_;
};

}  // namespace vorn::testing
