#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct pg_result;

namespace autopatcher {

// A query's rows in libpq's binary format (integers big-endian, bytea and text raw), freed when
// the owner goes. Columns are read by position, with the types the query selects.
class PgResult
{
public:
    PgResult() = default;
    explicit PgResult(pg_result* result) : m_result(result) {}
    ~PgResult();
    PgResult(PgResult&& other) noexcept;
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    int Rows() const;
    bool IsNull(int row, int column) const;
    std::string_view Bytes(int row, int column) const;
    std::int32_t Int32(int row, int column) const;
    std::int64_t Int64(int row, int column) const;
    double Double(int row, int column) const;
    bool Bool(int row, int column) const;

private:
    pg_result* m_result = nullptr;
};

} // namespace autopatcher
