#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "autopatcher/postgres/PgResult.h"
#include "platform/Result.h"

struct pg_conn;

namespace autopatcher {

// One query parameter, sent in binary: text and bytea as raw bytes, integers and doubles
// big-endian. Names and contents never enter the SQL text.
struct PgParam
{
    std::string bytes;
    bool null = false;

    static PgParam Text(std::string_view text) { return PgParam{std::string(text), false}; }
    static PgParam Int32(std::int32_t value);
    static PgParam Double(double value);
    static PgParam Null() { return PgParam{{}, true}; }
};

// A libpq connection, closed when the owner goes. Every query names its parameter types with
// casts in the SQL ($1::text, $2::bytea, ...) and asks for binary results.
class PgConnection
{
public:
    PgConnection() = default;
    ~PgConnection();
    PgConnection(PgConnection&& other) noexcept;
    PgConnection& operator=(PgConnection&& other) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Connects with a libpq connection string (what it leaves out comes from PGHOST, PGDATABASE, ...).
    static platform::Result<PgConnection> Open(const std::string& conninfo);

    platform::Result<PgResult> Query(const std::string& sql, const std::vector<PgParam>& params = {});
    platform::Status Execute(const std::string& sql, const std::vector<PgParam>& params = {});
    // Several statements in one string, without parameters.
    platform::Status ExecuteScript(const std::string& sql);

    // COPY ... FROM STDIN: Start, any number of Put, then End.
    platform::Status CopyStart(const std::string& sql);
    platform::Status CopyPut(const void* data, std::size_t length);
    // With `error` the server fails the copy (and the transaction) instead of taking it.
    platform::Status CopyEnd(const std::string& error = {});

    bool IsOpen() const { return m_conn != nullptr; }
    // Whether the connection still works; a server restart breaks it.
    bool IsBroken() const;

private:
    platform::Error Failure(const std::string& what) const;
    pg_conn* m_conn = nullptr;
};

} // namespace autopatcher
