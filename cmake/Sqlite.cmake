# SQLite is compiled from the pinned amalgamation, never taken from the system: the
# library needs FTS5's secure-delete option (3.42 or later).
execute_process(
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite"
  OUTPUT_VARIABLE VORN_SQLITE_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE vorn_sqlite_rc)
if(NOT vorn_sqlite_rc EQUAL 0 OR NOT EXISTS "${VORN_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "Could not fetch the SQLite amalgamation: scripts/fetch-sqlite says why above")
endif()
message(STATUS "SQLite amalgamation: ${VORN_SQLITE_DIR}")

add_library(vorn_sqlite3 STATIC "${VORN_SQLITE_DIR}/sqlite3.c")
target_include_directories(vorn_sqlite3 SYSTEM PUBLIC "${VORN_SQLITE_DIR}")
target_compile_definitions(vorn_sqlite3
  PUBLIC
    SQLITE_ENABLE_FTS5=1
  PRIVATE
    SQLITE_THREADSAFE=1
    SQLITE_DQS=0
    SQLITE_DEFAULT_FOREIGN_KEYS=0
    SQLITE_OMIT_DEPRECATED=1
    SQLITE_OMIT_LOAD_EXTENSION=1
    SQLITE_USE_URI=1)
# The amalgamation is large; optimise it even in debug builds so tests stay quick.
target_compile_options(vorn_sqlite3 PRIVATE -O2 -w)
set_target_properties(vorn_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(vorn_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# A sanitizer build (the fuzz build among them) instruments our code, not SQLite's:
# instrumented, the amalgamation is by far the slowest file of such a build, no target
# fuzzes it, and its locks are the C library's, which ThreadSanitizer follows anyway.
if(VORN_SANITIZE)
  target_compile_options(vorn_sqlite3 PRIVATE -fno-sanitize=all)
endif()
