/*
 * Lends reader connections to concurrent reads and passes a single writer connection from one
 * write to the next. A read takes an idle reader, opens a new one, or waits when the limit is
 * reached; its transaction ends before the reader goes back. Writes queue on writerAccess_,
 * separately from readersMutex_, so waiting for a reader does not hold up a writer.
 */
#include "Database/DatabasePool.hpp"

#include "Database/DatabaseError.hpp"

namespace vorn {

DatabasePool::DatabasePool(std::string path, Configuration configuration)
    : path_(std::move(path)), configuration_(std::move(configuration)) {
  // With a limit of zero, takeReader would wait forever.
  if (configuration_.maximumReaderCount < 1) configuration_.maximumReaderCount = 1;
  // A read-only pool touches the file only when it first reads, so that opening it
  // never waits on a lock; its reads fail instead, after the busy time-out.
  if (!configuration_.readonly) {
    writer_ = Connection::open(path_, configuration_, Connection::Role::writer);
    // SQLite answers with the mode now in force instead of failing when it cannot switch, so the
    // answer has to be compared.
    auto mode = writer_->fetchOne<std::string>("PRAGMA journal_mode = WAL");
    if (!mode || *mode != "wal")
      throw DatabaseError(1, "could not switch to WAL mode (journal mode " + mode.value_or("none") + ")");
  }
}

DatabasePool::~DatabasePool() = default;

std::unique_ptr<Connection> DatabasePool::takeReader() {
  std::unique_lock lock(readersMutex_);
  // openReaders_ counts lent and idle connections together. With a limit of 5 and all 5 lent out,
  // the caller sleeps until one is returned.
  readerReturned_.wait(lock, [&] { return !idleReaders_.empty() || openReaders_ < configuration_.maximumReaderCount; });
  if (!idleReaders_.empty()) {
    auto reader = std::move(idleReaders_.back());
    idleReaders_.pop_back();
    return reader;
  }
  // The place is claimed under the lock and the file opened outside it, so a slow opening does not
  // block other readers and the limit still holds.
  ++openReaders_;
  lock.unlock();
  try {
    return Connection::open(path_, configuration_, Connection::Role::reader);
  } catch (...) {
    lock.lock();
    // A failed opening gives its place back and wakes one waiter, which may now try to open its
    // own.
    --openReaders_;
    readerReturned_.notify_one();
    throw;
  }
}

void DatabasePool::returnReader(std::unique_ptr<Connection> reader) {
  std::lock_guard lock(readersMutex_);
  idleReaders_.push_back(std::move(reader));
  readerReturned_.notify_one();
}

void DatabasePool::readWith(const Body& body) {
  auto reader = takeReader();
  // The destructor returns the reader even when the body throws. It refers to the local reader, so
  // it must be declared after it.
  struct Return {
    DatabasePool* pool;
    std::unique_ptr<Connection>& reader;
    ~Return() { pool->returnReader(std::move(reader)); }
  } giveBack{this, reader};
  Connection& c = *reader;
  c.inTransaction(TransactionKind::deferred, [&] { body(c); });
}

Connection& DatabasePool::writerConnection() {
  // Reached with no writer only in a read-only pool. If opening throws, writer_ stays empty and
  // the next use tries again.
  if (!writer_) writer_ = Connection::open(path_, configuration_, Connection::Role::writer);
  return *writer_;
}

void DatabasePool::writeWith(const Body& body) {
  detail::SerialAccess::Scope scope(writerAccess_);
  Connection& c = writerConnection();
  c.inTransaction(TransactionKind::immediate, [&] { body(c); });
}

void DatabasePool::writeWithoutTransactionWith(const Body& body) {
  detail::SerialAccess::Scope scope(writerAccess_);
  body(writerConnection());
}

}  // namespace vorn
