#include "archive/sqlite.h"

#include <sqlite3.h>

#include <functional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "archive/locking.h"

namespace velmora::archive {
namespace detail {

// One prepared statement of a connection's cache, and whether a Statement holds it now.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
};

// A connection's prepared statements by their SQL text. Preparing the archive's writes costs more
// than running them (SQLite compiles the change-log triggers into every insert and update), and the
// writers repeat the same few texts for every record. Entries are map nodes, so a lent statement's
// entry stays where it is while others come and go.
struct StatementCache {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  std::unordered_map<std::string, CachedStatement, Hash, std::equal_to<>> entries;
  // Set when the connection closes: statements that come back after that are finalised.
  bool closed = false;

  // Finalises and forgets every statement nobody holds.
  void drop_idle() noexcept {
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.lent) {
        ++it;
      } else {
        sqlite3_finalize(it->second.stmt);
        it = entries.erase(it);
      }
    }
  }
};

}  // namespace detail

namespace {

// Enough for every text the writers and readers repeat; texts built at run time (a table name in
// them) could otherwise grow the cache without end.
constexpr std::size_t kCachedStatements = 64;

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  const int code = db ? sqlite3_extended_errcode(db) : rc;
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DatabaseError(message, code);
}

// "file:" URIs need "?" and "#" (and "%") escaped in the path.
std::string file_uri(const std::filesystem::path& file) {
  std::string out = "file:";
  for (const char c : file.string()) {
    if (c == '?' || c == '#' || c == '%') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view DatabaseError::kind() const noexcept {
  return (code_ & 0xFF) == SQLITE_CONSTRAINT ? "IntegrityError" : "OperationalError";
}

bool DatabaseError::is_busy() const noexcept {
  return (code_ & 0xFF) == SQLITE_BUSY || (code_ & 0xFF) == SQLITE_LOCKED;
}

Connection::Connection(const std::filesystem::path& file, Access access,
                       std::chrono::milliseconds busy_timeout) {
  const int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    (access == Access::ReadOnly ? SQLITE_OPEN_READONLY
                                                : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  std::string uri = file_uri(file);
  if (access == Access::ReadOnly) {
    uri += "?mode=ro";
    // A WAL archive in a folder this process cannot write (a read-only mount) opens only when
    // SQLite can make its shared-memory file beside it. Without a journal there, the file holds
    // every commit and no writer can reach it through this folder: it is read as immutable.
    std::error_code ignored;
    if (!is_writable(file.parent_path()) &&
        !std::filesystem::exists(file.string() + "-wal", ignored)) {
      uri += "&immutable=1";
    }
  }
  const int rc = sqlite3_open_v2(uri.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message =
        "cannot open " + file.string() + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    close();
    throw DatabaseError(message, code);
  }
  cache_ = std::make_shared<detail::StatementCache>();
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
  try {
    exec("PRAGMA foreign_keys = ON");
  } catch (...) {
    close();
    throw;
  }
}

Connection::~Connection() {
  close();
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

void Connection::close() noexcept {
  if (cache_) {
    cache_->closed = true;
    cache_->drop_idle();
    cache_.reset();
  }
  if (db_) {
    // A statement still held elsewhere is finalised by its holder; until then SQLite keeps the
    // handle open.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

void Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  sqlite3_free(error);
  if (rc != SQLITE_OK) fail(db_, rc, "statement failed (" + text.substr(0, 60) + ")");
}

Statement Connection::prepare(std::string_view sql) {
  if (!cache_) return Statement(db_, sql);
  const auto found = cache_->entries.find(sql);
  if (found != cache_->entries.end()) {
    // A statement of the same text still stepping (a nested query) keeps its rows: this use gets
    // one of its own.
    if (found->second.lent) return Statement(db_, sql);
    return Statement(db_, cache_, found->second);
  }
  Statement fresh(db_, sql);
  if (fresh.stmt_ == nullptr) return fresh;  // nothing to run: white space or a comment
  if (cache_->entries.size() >= kCachedStatements) cache_->drop_idle();
  if (cache_->entries.size() >= kCachedStatements) return fresh;
  detail::CachedStatement& entry =
      cache_->entries.emplace(std::string(sql), detail::CachedStatement{fresh.stmt_, false})
          .first->second;
  fresh.stmt_ = nullptr;
  return Statement(db_, cache_, entry);
}

std::int64_t Connection::last_insert_rowid() const noexcept {
  return sqlite3_last_insert_rowid(db_);
}

bool Connection::in_transaction() const noexcept {
  return db_ && !sqlite3_get_autocommit(db_);
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "cannot prepare statement");
}

Statement::Statement(sqlite3* db, std::shared_ptr<detail::StatementCache> cache,
                     detail::CachedStatement& entry) noexcept
    : db_(db), stmt_(entry.stmt), cache_(std::move(cache)), entry_(&entry) {
  entry.lent = true;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (entry_ == nullptr || cache_->closed) {
    sqlite3_finalize(stmt_);
    if (entry_) entry_->stmt = nullptr;
    return;
  }
  // Reset on the way back, not on the next loan: a statement left in the middle of its rows would
  // keep its read transaction open, holding an old snapshot and blocking checkpoints.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  entry_->lent = false;
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      entry_(std::exchange(other.entry_, nullptr)) {}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK)
    fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (const int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK)
    fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
  return *this;
}

Statement& Statement::bind(int index, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return bind(index, nullptr);
    case Json::value_t::boolean:
      return bind(index, static_cast<std::int64_t>(value.get<bool>()));
    case Json::value_t::number_integer:
      return bind(index, value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return bind(index, static_cast<std::int64_t>(value.get<std::uint64_t>()));
    case Json::value_t::number_float:
      return bind(index, value.get<double>());
    case Json::value_t::string:
      return bind(index, std::string_view(value.get_ref<const std::string&>()));
    default:
      throw core::ValueError("cannot bind a JSON container to a statement");
  }
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const char* sql = sqlite3_sql(stmt_);
  const std::string what = "statement failed (" + std::string(sql ? sql : "").substr(0, 60) + ")";
  sqlite3_reset(stmt_);
  fail(db_, rc, what);
}

std::int64_t Statement::run() {
  while (step()) {
  }
  return sqlite3_changes64(db_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string_view Statement::text_view(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

Json Statement::row_object(std::size_t extra) const {
  const int count = column_count();
  Json out = core::object_with_room(static_cast<std::size_t>(count) + extra);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    Json& slot = out[name ? name : ""];
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        slot = sqlite3_column_int64(stmt_, i);
        break;
      case SQLITE_FLOAT:
        slot = sqlite3_column_double(stmt_, i);
        break;
      case SQLITE_NULL:
        slot = nullptr;
        break;
      default:
        slot = text(i);
    }
  }
  return out;
}

Transaction::Transaction(Connection& db) : db_(db) {
  db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (!done_ && db_.in_transaction()) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
      // SQLite may already have rolled back on its own (a full disk, for one); nothing is left to
      // undo.
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

ReadTransaction::ReadTransaction(Connection& db) : db_(db) {
  db_.exec("BEGIN");
}

ReadTransaction::~ReadTransaction() {
  if (db_.in_transaction()) {
    try {
      db_.exec("COMMIT");
    } catch (...) {
      // Ending a read cannot lose anything; a failure here leaves the connection to its owner.
    }
  }
}

}  // namespace velmora::archive
