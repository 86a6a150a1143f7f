#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

// Why an operation failed, in words a log line or a status text can carry. `code` is the
// errno (or 0) for the few callers that react to one kind of failure (a full disk, say).
struct Error
{
    std::string message;
    int code = 0;
};

inline Error Fail(std::string message, int code = 0)
{
    return Error{std::move(message), code};
}

// The outcome of an operation that can fail: its value, or the error saying why.
template <class T> class [[nodiscard]] Result
{
public:
    Result(T value) : m_outcome(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_outcome(std::in_place_index<1>, std::move(error)) {}

    bool Ok() const { return m_outcome.index() == 0; }
    explicit operator bool() const { return Ok(); }

    T& Value() & { return std::get<0>(m_outcome); }
    const T& Value() const& { return std::get<0>(m_outcome); }
    T&& Value() && { return std::get<0>(std::move(m_outcome)); }

    const Error& Failure() const { return std::get<1>(m_outcome); }
    const std::string& Message() const { return Failure().message; }
    int Code() const { return Failure().code; }

private:
    std::variant<T, Error> m_outcome;
};

// An operation that yields nothing but success or its error.
template <> class [[nodiscard]] Result<void>
{
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool Ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return Ok(); }

    const Error& Failure() const { return *m_error; }
    const std::string& Message() const { return m_error->message; }
    int Code() const { return m_error->code; }

private:
    std::optional<Error> m_error;
};

using Status = Result<void>;

} // namespace platform
