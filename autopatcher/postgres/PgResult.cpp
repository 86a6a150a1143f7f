/*
 * Wraps a libpq result in binary format and decodes its fields by byte width. Each move hands the
 * pg_result over and leaves the source null, so exactly one PgResult clears it with PQclear. The
 * integer, double and bool readers all go through Bytes. A field of an unexpected width, including
 * a NULL, which libpq reports with length 0, decodes as 0 or false instead of being misread.
 */
#include "autopatcher/postgres/PgResult.h"

#include <cstring>
#include <utility>

#include <libpq-fe.h>

namespace autopatcher {

namespace {

// Folds bytes most significant first: 00 00 01 02 gives 258.
std::uint64_t BigEndian(std::string_view bytes)
{
    std::uint64_t value = 0;
    for (unsigned char c : bytes)
        value = (value << 8) | c;
    return value;
}

} // namespace

PgResult::~PgResult()
{
    if (m_result)
        PQclear(m_result);
}

PgResult::PgResult(PgResult&& other) noexcept : m_result(std::exchange(other.m_result, nullptr)) {}

PgResult& PgResult::operator=(PgResult&& other) noexcept
{
    if (this != &other) {
        // The self-move check keeps a result from being cleared and then handed to itself.
        if (m_result)
            PQclear(m_result);
        m_result = std::exchange(other.m_result, nullptr);
    }
    return *this;
}

int PgResult::Rows() const
{
    return m_result ? PQntuples(m_result) : 0;
}

bool PgResult::IsNull(int row, int column) const
{
    return PQgetisnull(m_result, row, column) != 0;
}

std::string_view PgResult::Bytes(int row, int column) const
{
    return std::string_view(PQgetvalue(m_result, row, column),
                            static_cast<std::size_t>(PQgetlength(m_result, row, column)));
}

std::int32_t PgResult::Int32(int row, int column) const
{
    const std::string_view v = Bytes(row, column);
    // The cast keeps the sign, so ff ff ff ff reads as -1.
    return v.size() == 4 ? static_cast<std::int32_t>(BigEndian(v)) : 0;
}

std::int64_t PgResult::Int64(int row, int column) const
{
    const std::string_view v = Bytes(row, column);
    // A value that is not 8 bytes falls back to Int32, so an int4 column also reads here.
    return v.size() == 8 ? static_cast<std::int64_t>(BigEndian(v)) : Int32(row, column);
}

double PgResult::Double(int row, int column) const
{
    const std::string_view v = Bytes(row, column);
    if (v.size() != 8)
        return 0;
    const std::uint64_t bits = BigEndian(v);
    double out = 0;
    // memcpy reinterprets the big-endian bits as the float8 they encode.
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

bool PgResult::Bool(int row, int column) const
{
    const std::string_view v = Bytes(row, column);
    return !v.empty() && v[0] != 0;
}

} // namespace autopatcher
