/*
 * Wraps one prepared SQLite statement. Each method checks stmt_ first, so after a failed prepare
 * binds and resets do nothing, and step and finalize answer SQLITE_MISUSE. Reads then return an
 * empty string or zero. finalize nulls the handle, so the destructor's later call is a no-op.
 */
#include "sql_statement.h"

sql_statement::sql_statement(sqlite3* db, const char* sql) {
    if (db && sql && sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
        // Finalizing whatever the failed prepare left is harmless, and the null then marks the
        // statement unusable.
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

sql_statement::~sql_statement() {
    finalize();
}

void sql_statement::bind_text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` need not outlive the call.
    if (stmt_)
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void sql_statement::bind_int(int index, int value) {
    if (stmt_) sqlite3_bind_int(stmt_, index, value);
}

int sql_statement::step() {
    return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE;
}

void sql_statement::reset() {
    if (stmt_) sqlite3_reset(stmt_);
}

int sql_statement::finalize() {
    if (!stmt_) return SQLITE_MISUSE;
    int rc = sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    return rc;
}

std::string sql_statement::column_text(int column) {
    if (!stmt_) return std::string();
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (!text) return std::string();
    // The length comes from sqlite3_column_bytes, so bytes after an embedded NUL are kept.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int sql_statement::column_int(int column) {
    return stmt_ ? sqlite3_column_int(stmt_, column) : 0;
}

int exec_sql(sqlite3* db, const char* sql) {
    if (!db) return SQLITE_MISUSE;
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}
