#pragma once
// One read transaction of the server on the library, with the connection's page cache
// raised first. The server asks the same few tables again and again (the action items
// for every count, the meetings for every page); SQLite's default 2 MB cache holds less
// than one pass over them, so every call would read them from the file again.

#include <utility>

#include "Database/AppDatabase.hpp"

namespace vorn {

// Pages of the read connection's cache, in KiB when negative: 16 MiB.
inline constexpr const char* kServerCacheSize = "PRAGMA cache_size = -16384";

template <class F>
auto serverRead(const AppDatabase& db, F&& body) {
  return db.writer->read([&](Connection& connection) {
    connection.cachedStatement(kServerCacheSize).execute();
    return body(connection);
  });
}

}  // namespace vorn
