/*
 * Wraps a libpq connection, encoding PgParam values as binary bytes and turning each libpq failure
 * into a platform error carrying the server's message with its trailing newline trimmed. Query
 * sends parameters and takes results in binary; Execute and ExecuteScript keep only the status.
 * CopyStart, CopyPut and CopyEnd must run in that order to stream COPY FROM STDIN data. Moves hand
 * the connection over and null the source, so only one object finishes it.
 */
#include "autopatcher/postgres/PgConnection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <libpq-fe.h>

namespace autopatcher {

namespace {

constexpr int kBinary = 1;

std::string Trimmed(const char* text)
{
    // A null message gives an empty string.
    std::string out = text ? text : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// Example: BigEndian(0x0102, 4) gives the bytes 00 00 01 02.
std::string BigEndian(std::uint64_t value, int bytes)
{
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}

} // namespace

PgParam PgParam::Int32(std::int32_t value)
{
    // The cast keeps the two's complement bits: -1 is sent as FF FF FF FF.
    return PgParam{BigEndian(static_cast<std::uint32_t>(value), 4), false};
}

PgParam PgParam::Double(double value)
{
    std::uint64_t bits = 0;
    // The double's IEEE bits go most significant byte first, the binary form of float8.
    std::memcpy(&bits, &value, sizeof bits);
    return PgParam{BigEndian(bits, 8), false};
}

PgConnection::~PgConnection()
{
    if (m_conn)
        PQfinish(m_conn);
}

PgConnection::PgConnection(PgConnection&& other) noexcept : m_conn(std::exchange(other.m_conn, nullptr)) {}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept
{
    if (this != &other) {
        if (m_conn)
            PQfinish(m_conn);
        m_conn = std::exchange(other.m_conn, nullptr);
    }
    return *this;
}

platform::Result<PgConnection> PgConnection::Open(const std::string& conninfo)
{
    PgConnection c;
    // PQconnectdb returns an object even when connecting fails; held in c, it is finished by the
    // destructor when the failure returns.
    c.m_conn = PQconnectdb(conninfo.c_str());
    if (!c.m_conn)
        return platform::Fail("cannot connect to PostgreSQL: out of memory");
    if (PQstatus(c.m_conn) != CONNECTION_OK)
        return platform::Fail("cannot connect to PostgreSQL (" + conninfo +
                              "): " + Trimmed(PQerrorMessage(c.m_conn)));
    return c;
}

bool PgConnection::IsBroken() const
{
    return !m_conn || PQstatus(m_conn) != CONNECTION_OK;
}

platform::Error PgConnection::Failure(const std::string& what) const
{
    return platform::Fail("PostgreSQL: " + what +
                          (m_conn ? Trimmed(PQerrorMessage(m_conn)) : "not connected"));
}

platform::Result<PgResult> PgConnection::Query(const std::string& sql, const std::vector<PgParam>& params)
{
    if (!m_conn)
        return Failure("");
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const PgParam& p : params) {
        // A null parameter passes a null value pointer, which libpq sends as SQL NULL.
        values.push_back(p.null ? nullptr : p.bytes.data());
        lengths.push_back(static_cast<int>(p.bytes.size()));
        formats.push_back(kBinary);
    }
    // No parameter types are given, so the server takes them from the casts in the SQL; the last
    // argument asks for binary results.
    pg_result* raw = PQexecParams(m_conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                  values.data(), lengths.data(), formats.data(), kBinary);
    PgResult result(raw);
    // PQexecParams returns null only when out of memory; the connection's error then says so.
    const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    // Statements with rows and without rows both count as success.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        return platform::Fail("PostgreSQL: " +
                              (raw ? Trimmed(PQresultErrorMessage(raw)) : Trimmed(PQerrorMessage(m_conn))));
    return result;
}

platform::Status PgConnection::Execute(const std::string& sql, const std::vector<PgParam>& params)
{
    auto done = Query(sql, params);
    if (!done)
        return done.Failure();
    return {};
}

platform::Status PgConnection::ExecuteScript(const std::string& sql)
{
    // PQexec without parameters accepts several statements in one string; the status checked is
    // that of the result it returns, the last statement's.
    PGresult* r = PQexec(m_conn, sql.c_str());
    const bool ok = r && PQresultStatus(r) == PGRES_COMMAND_OK;
    const std::string message = r ? Trimmed(PQresultErrorMessage(r)) : Trimmed(PQerrorMessage(m_conn));
    PQclear(r);
    if (!ok)
        return platform::Fail("PostgreSQL: " + message);
    return {};
}

platform::Status PgConnection::CopyStart(const std::string& sql)
{
    PGresult* r = PQexec(m_conn, sql.c_str());
    const bool ok = r && PQresultStatus(r) == PGRES_COPY_IN;
    const std::string message = r ? Trimmed(PQresultErrorMessage(r)) : "";
    PQclear(r);
    if (!ok)
        return platform::Fail("PostgreSQL: " + message);
    return {};
}

platform::Status PgConnection::CopyPut(const void* data, std::size_t length)
{
    // libpq takes an int length; large pieces go in parts.
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // Example: 3 GiB goes as three calls of 1 GiB, each count within int.
        const int n = static_cast<int>(std::min<std::size_t>(length, 1u << 30));
        if (PQputCopyData(m_conn, p, n) != 1)
            return Failure("cannot send data: ");
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

platform::Status PgConnection::CopyEnd(const std::string& error)
{
    // A non-null message makes the server fail the copy.
    if (PQputCopyEnd(m_conn, error.empty() ? nullptr : error.c_str()) != 1)
        return Failure("cannot end a copy: ");
    platform::Status status;
    // Results are read until null, which libpq needs before the connection takes another command;
    // only the first failure is kept.
    while (PGresult* r = PQgetResult(m_conn)) {
        if (PQresultStatus(r) != PGRES_COMMAND_OK && status)
            status = platform::Fail("PostgreSQL: " + Trimmed(PQresultErrorMessage(r)));
        PQclear(r);
    }
    return status;
}

} // namespace autopatcher
