/*
 * Runs reads and writes alike on one connection, one at a time under access_. Because they share
 * it, a read makes the connection query-only for its duration and restores it afterwards.
 */
#include "Database/DatabaseQueue.hpp"

namespace vorn {

DatabaseQueue::DatabaseQueue(const std::string& path, Configuration configuration)
    : configuration_(std::move(configuration)),
      connection_(Connection::open(path, configuration_, Connection::Role::writer)) {}

std::shared_ptr<DatabaseQueue> DatabaseQueue::inMemory(Configuration configuration) {
  // The database lives only as long as this queue's connection.
  return std::make_shared<DatabaseQueue>(":memory:", std::move(configuration));
}

void DatabaseQueue::readWith(const Body& body) {
  detail::SerialAccess::Scope scope(access_);
  Connection& c = *connection_;
  // A write attempted by the body now fails. Both exits below must undo this, or the next write
  // would fail too.
  c.execute("PRAGMA query_only = 1");
  try {
    c.inTransaction(TransactionKind::deferred, [&] { body(c); });
  } catch (...) {
    c.execute("PRAGMA query_only = 0");
    throw;
  }
  c.execute("PRAGMA query_only = 0");
}

void DatabaseQueue::writeWith(const Body& body) {
  detail::SerialAccess::Scope scope(access_);
  Connection& c = *connection_;
  c.inTransaction(TransactionKind::immediate, [&] { body(c); });
}

void DatabaseQueue::writeWithoutTransactionWith(const Body& body) {
  detail::SerialAccess::Scope scope(access_);
  // The body starts outside a transaction and may begin its own.
  body(*connection_);
}

}  // namespace vorn
