#pragma once

#include <filesystem>
#include <string>

#include "platform/Result.h"

// The secret of aria2's RPC interface. It is kept in a file only this user can read, so a later
// launcher, or another program of the game, can talk to the aria2 started with it.
class Aria2Secret
{
public:
    // 256 bits from the operating system's random source, as 64 hexadecimal digits.
    static std::string NewToken();

    // The token in `file` when the file is this user's alone (a regular file, no access for
    // group or others) and holds a well-formed token; otherwise a new token, written to `file`.
    // The token is there either way; Stored() says whether the file holds it.
    static Aria2Secret LoadOrCreate(const std::filesystem::path& file);
    // A new token that no file holds, for when there is nowhere to keep one (`problem` says why).
    static Aria2Secret Unstored(std::string problem);

    const std::string& Token() const { return m_token; }
    bool Stored() const { return m_problem.empty(); }
    // Why the file does not hold the token (empty when it does).
    const std::string& Problem() const { return m_problem; }

    // Replaces `file` whole with `bytes`, readable and writable by this user only (0600).
    static platform::Status WritePrivateFile(const std::filesystem::path& file, const std::string& bytes);

private:
    std::string m_token;
    std::string m_problem;
};
