#pragma once
// The library's schema: ten migrations, "v1" to "v10", registered in that order. Columns
// that a later migration added sit at the end of their table. Migrations only move
// forward: none drops a table or a column.

#include "Database/DatabaseMigrator.hpp"

namespace vorn {

// The migrator with the ten migrations registered. Built once; safe to share.
const DatabaseMigrator& libraryMigrator();

}  // namespace vorn
