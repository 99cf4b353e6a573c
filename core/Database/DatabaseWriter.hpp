#pragma once
// Access to one database: reads and writes run synchronously on the caller's thread, each
// with a connection that no other thread uses meanwhile. Implementations: DatabasePool
// (one serialised writer plus concurrent readers, WAL mode) and DatabaseQueue (one
// connection for everything). Safe to share between threads.
//
// Not re-entrant: a DatabaseQueue refuses any access started inside another, and a pool
// refuses a write inside a write (std::logic_error, never a deadlock); a pool runs a read
// inside a write on another connection, which does not see the write's changes.
// Operations that compose take the Connection& they are given instead, or run inside a
// snapshot, which every read of the same thread on the same writer joins.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "Database/Connection.hpp"

namespace vorn {

class DatabaseWriter;

namespace detail {

// The snapshots the calling thread holds open, innermost first, each on one writer.
class OpenSnapshot {
 public:
  OpenSnapshot(const DatabaseWriter* writer, Connection& connection)
      : writer_(writer), connection_(connection), outer_(innermost_) {
    innermost_ = this;
  }
  ~OpenSnapshot() { innermost_ = outer_; }
  OpenSnapshot(const OpenSnapshot&) = delete;
  OpenSnapshot& operator=(const OpenSnapshot&) = delete;

  // The connection of the calling thread's open snapshot on `writer`; null when none.
  static Connection* of(const DatabaseWriter* writer) {
    for (const OpenSnapshot* s = innermost_; s; s = s->outer_)
      if (s->writer_ == writer) return &s->connection_;
    return nullptr;
  }

 private:
  const DatabaseWriter* writer_;
  Connection& connection_;
  const OpenSnapshot* outer_;
  static inline thread_local const OpenSnapshot* innermost_ = nullptr;
};

}  // namespace detail

class DatabaseWriter {
 public:
  virtual ~DatabaseWriter() = default;

  // Runs `body` in a read transaction: every statement sees the same snapshot, and the
  // connection refuses writes. Returns what `body` returns; rethrows what it throws.
  // Inside a snapshot that the calling thread holds on this writer, runs `body` in it.
  template <class F>
  auto read(F&& body) -> std::invoke_result_t<F, Connection&> {
    if (Connection* open = detail::OpenSnapshot::of(this)) return body(*open);
    return run(&DatabaseWriter::readWith, std::forward<F>(body));
  }
  // A read transaction that every read the calling thread starts on this writer until
  // `body` returns joins: those reads run on its connection, inside it, so operations that
  // read separately answer together from one snapshot. Ends (and releases its snapshot)
  // when `body` returns or throws. Inside another snapshot of this writer, joins it too.
  template <class F>
  auto snapshot(F&& body) -> std::invoke_result_t<F, Connection&> {
    return read([&](Connection& c) -> std::invoke_result_t<F, Connection&> {
      detail::OpenSnapshot open(this, c);
      return body(c);
    });
  }
  // Runs `body` in a write transaction (BEGIN IMMEDIATE … COMMIT), serialised with every
  // other write; when it throws, the transaction rolls back and the error is rethrown.
  template <class F>
  auto write(F&& body) -> std::invoke_result_t<F, Connection&> {
    return run(&DatabaseWriter::writeWith, std::forward<F>(body));
  }
  // Runs `body` on the writer connection outside any transaction (serialised with the
  // writes); `body` manages its own transactions and pragmas.
  template <class F>
  auto writeWithoutTransaction(F&& body) -> std::invoke_result_t<F, Connection&> {
    return run(&DatabaseWriter::writeWithoutTransactionWith, std::forward<F>(body));
  }

  // The configuration every connection was opened with.
  virtual const Configuration& configuration() const = 0;

 protected:
  using Body = std::function<void(Connection&)>;
  virtual void readWith(const Body& body) = 0;
  virtual void writeWith(const Body& body) = 0;
  virtual void writeWithoutTransactionWith(const Body& body) = 0;

 private:
  template <class F>
  auto run(void (DatabaseWriter::*method)(const Body&), F&& body) -> std::invoke_result_t<F, Connection&> {
    using R = std::invoke_result_t<F, Connection&>;
    if constexpr (std::is_void_v<R>) {
      (this->*method)([&](Connection& c) { body(c); });
    } else {
      std::optional<R> result;
      (this->*method)([&](Connection& c) { result.emplace(body(c)); });
      return std::move(*result);
    }
  }
};

}  // namespace vorn
