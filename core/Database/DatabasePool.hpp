#pragma once
// A database file shared by one writer connection, which serialises every write, and up
// to `maximumReaderCount` reader connections opened on demand, which read concurrently
// with each other and with the writer. A read-write pool keeps the file in WAL journal
// mode, so readers see the last committed state while a write is in progress.
// Thread-safe; connections close when the pool goes away. A write started from inside
// another write throws std::logic_error; reads may run inside a write.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Database/DatabaseWriter.hpp"
#include "Database/SerialAccess.hpp"

namespace vorn {

class DatabasePool final : public DatabaseWriter {
 public:
  // Read-write: opens the writer connection now, creating the file, and switches it to
  // WAL mode; throws DatabaseError or a set-up step's error. Read-only: opens nothing
  // yet; connections open on first use, and their errors reach that use.
  DatabasePool(std::string path, Configuration configuration);
  ~DatabasePool() override;

  const Configuration& configuration() const override { return configuration_; }
  const std::string& path() const { return path_; }

 protected:
  void readWith(const Body& body) override;
  void writeWith(const Body& body) override;
  void writeWithoutTransactionWith(const Body& body) override;

 private:
  Connection& writerConnection();  // inside writerAccess_
  std::unique_ptr<Connection> takeReader();
  void returnReader(std::unique_ptr<Connection> reader);

  std::string path_;
  Configuration configuration_;
  detail::SerialAccess writerAccess_;
  std::unique_ptr<Connection> writer_;
  std::mutex readersMutex_;
  std::condition_variable readerReturned_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  int openReaders_ = 0;
};

}  // namespace vorn
