// RAII over one prepared SQLite statement; a statement that failed to prepare (or a
// missing database handle) turns every later call into a harmless no-op.
#pragma once

#include <sqlite3.h>

#include <string>

class sql_statement {
public:
    sql_statement(sqlite3* db, const char* sql);
    ~sql_statement();
    sql_statement(const sql_statement&) = delete;
    sql_statement& operator=(const sql_statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Text is bound with its exact byte length.
    void bind_text(int index, const std::string& value);
    void bind_int(int index, int value);
    // SQLITE_ROW, SQLITE_DONE or an error code (SQLITE_MISUSE when not prepared).
    int step();
    void reset();
    // Finalizes now and returns sqlite3_finalize's result.
    int finalize();
    // NULL reads as "".
    std::string column_text(int column);
    int column_int(int column);

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs a statement without parameters; the result code of sqlite3_exec (SQLITE_MISUSE without a handle).
int exec_sql(sqlite3* db, const char* sql);
