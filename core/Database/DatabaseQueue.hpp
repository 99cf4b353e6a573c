#pragma once
// One connection that serialises every read and write: the toolkit's form for a private
// in-memory database (":memory:"), where separate connections would see separate
// databases. Thread-safe; reads do not run concurrently. Starting a read or write from
// inside another throws std::logic_error.

#include <memory>
#include <mutex>
#include <string>

#include "Database/DatabaseWriter.hpp"
#include "Database/SerialAccess.hpp"

namespace vorn {

class DatabaseQueue final : public DatabaseWriter {
 public:
  // Opens the connection now; throws DatabaseError or a set-up step's error.
  DatabaseQueue(const std::string& path, Configuration configuration);
  // A fresh private in-memory database.
  static std::shared_ptr<DatabaseQueue> inMemory(Configuration configuration);

  const Configuration& configuration() const override { return configuration_; }

 protected:
  void readWith(const Body& body) override;
  void writeWith(const Body& body) override;
  void writeWithoutTransactionWith(const Body& body) override;

 private:
  Configuration configuration_;
  detail::SerialAccess access_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace vorn
