// A thin RAII layer over SQLite shared by every folder that touches an archive: connections with a
// busy time-out, foreign keys and a cache of their prepared statements, statements with bound
// values, rows addressed by column name, and a transaction guard that rolls back on any exception.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::archive {

using core::Json;

// A failure reported by SQLite. kind() follows the names users of SQLite know:
// "IntegrityError" for a broken constraint, "OperationalError" for the rest (a lock held longer
// than the wait, a full disk, a damaged file).
class DatabaseError : public core::Error {
 public:
  DatabaseError(const std::string& message, int code,
                core::SourceLocation where = core::SourceLocation::current())
      : core::Error(message, where), code_(code) {}
  std::string_view kind() const noexcept override;
  std::string_view type_name() const noexcept override { return "velmora.archive.DatabaseError"; }
  // The extended SQLite result code.
  int code() const noexcept { return code_; }
  bool is_busy() const noexcept;

 private:
  int code_;
};

class Statement;
namespace detail {
struct StatementCache;
struct CachedStatement;
}  // namespace detail

enum class Access { ReadWrite, ReadOnly };

// One connection; belongs to the thread that opened it.
class Connection {
 public:
  // Opens (creating it for ReadWrite) the database file, with foreign keys on and the given wait
  // for locks held by other connections. ReadOnly opens "file:...?mode=ro".
  Connection(const std::filesystem::path& file, Access access,
             std::chrono::milliseconds busy_timeout);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_open() const noexcept { return db_ != nullptr; }
  void close() noexcept;

  // Runs one or more statements without results.
  void exec(std::string_view sql);
  // The first statement of `sql`, prepared. The connection keeps what it prepares and lends it
  // again for the same text once the previous holder let go of it (reset, bindings cleared); while
  // one is lent, the same text gets a statement of its own. Throws DatabaseError.
  Statement prepare(std::string_view sql);

  // Shorthands: runs `sql` with the bound values and gives every row as an object whose members
  // are the result columns in order (INTEGER → integer, REAL → float, TEXT and BLOB → text,
  // NULL → null).
  template <typename... Args>
  Json rows(std::string_view sql, const Args&... args);
  // The first row, or absent.
  template <typename... Args>
  std::optional<Json> row(std::string_view sql, const Args&... args);
  // Runs `sql` to completion; gives the number of rows it changed.
  template <typename... Args>
  std::int64_t run(std::string_view sql, const Args&... args);

  std::int64_t last_insert_rowid() const noexcept;
  bool in_transaction() const noexcept;

 private:
  sqlite3* db_ = nullptr;
  // Shared with the statements it lends, which may outlive the connection.
  std::shared_ptr<detail::StatementCache> cache_;
};

// A prepared statement, the connection's own or lent from its cache (see Connection::prepare);
// either way it belongs to the connection's thread. Bind indexes start at 1.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds a JSON scalar by its type (containers fail with ValueError).
  Statement& bind(int index, const Json& value);

  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances; true when a row is available.
  bool step();
  // Steps to completion; gives the number of rows changed.
  std::int64_t run();
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  std::int64_t integer(int column) const;
  std::string text(int column) const;
  // The column's text without a copy, valid until the next step() or reset() (reading a row's
  // kilobytes of stored markup only to scan it once).
  std::string_view text_view(int column) const;
  std::optional<std::string> optional_text(int column) const;
  // The current row as an object (see Connection::rows), with room for `extra` more members.
  Json row_object(std::size_t extra = 0) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, std::shared_ptr<detail::StatementCache> cache,
            detail::CachedStatement& entry) noexcept;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  // Set when the statement was lent by a connection's cache, to which it goes back.
  std::shared_ptr<detail::StatementCache> cache_;
  detail::CachedStatement* entry_ = nullptr;
};

// BEGIN IMMEDIATE on construction (so a writer waits for the lock up front instead of failing
// when it upgrades a read), ROLLBACK on destruction unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Connection& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& db_;
  bool done_ = false;
};

// A deferred BEGIN for reads that must see one state of the database (several SELECTs); ended on
// destruction. Takes no write lock, so it never waits for or blocks a writer in WAL mode.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Connection& db_;
};

template <typename... Args>
Json Connection::rows(std::string_view sql, const Args&... args) {
  Statement statement = prepare(sql);
  statement.bind_all(args...);
  Json out = Json::array();
  while (statement.step()) out.push_back(statement.row_object());
  return out;
}

template <typename... Args>
std::optional<Json> Connection::row(std::string_view sql, const Args&... args) {
  Statement statement = prepare(sql);
  statement.bind_all(args...);
  if (!statement.step()) return std::nullopt;
  return statement.row_object();
}

template <typename... Args>
std::int64_t Connection::run(std::string_view sql, const Args&... args) {
  Statement statement = prepare(sql);
  statement.bind_all(args...);
  return statement.run();
}

}  // namespace velmora::archive
