#pragma once
// How the toolkit opens each connection of a pool or queue.

#include <functional>
#include <optional>
#include <vector>

namespace vorn {

class Connection;

struct Configuration {
  // PRAGMA foreign_keys on every connection.
  bool foreignKeysEnabled = true;
  // Open every connection read-only: nothing is created and every write fails.
  bool readonly = false;
  // How long a statement that meets a lock retries before failing with SQLITE_BUSY;
  // none fails at once.
  std::optional<double> busyTimeoutSeconds;
  // Set-up steps run in order on every new connection before its first use. A step that
  // throws aborts the opening: later steps do not run and the error reaches whoever
  // asked for the connection.
  std::vector<std::function<void(Connection&)>> prepareDatabase;
  // Reader connections a pool opens at most (they open on demand).
  int maximumReaderCount = 5;
};

}  // namespace vorn
