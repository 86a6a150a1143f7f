/*
 * Makes, reads and stores the aria2 RPC token with POSIX file calls. LoadOrCreate first tries a
 * token file that is private to this user and well-formed; failing that, it makes a new token and
 * writes it with WritePrivateFile, which writes a temporary file, syncs it and renames it into
 * place. A write failure does not lose the token; it only records why the token is not stored.
 */
#include "Aria2Secret.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 32 random bytes give 64 hexadecimal digits.
constexpr size_t kTokenBytes = 32;
constexpr size_t kShortestToken = 32; // 128 bits in hexadecimal digits
constexpr size_t kLongestToken = 128;

std::string SystemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// Accepts only hex digits and a length from 32 to 128: 64 digits pass, while 31 digits or any
// non-hex character fail.
bool WellFormed(const std::string& token)
{
    return token.size() >= kShortestToken && token.size() <= kLongestToken &&
           std::all_of(token.begin(), token.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The token of a file that is this user's alone; empty otherwise.
std::string ReadPrivateToken(const std::filesystem::path& file)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, so a linked token file is ignored and
    // replaced.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string token;
    struct stat info
    {
    };
    // The mode check rejects any group or other bit: 0600 passes, 0640 or 0644 fails.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 077) == 0) {
        // 130 bytes hold a 128-digit token plus a newline and one more byte, so a longer file
        // fills the buffer and fails WellFormed. A single read is made.
        std::array<char, kLongestToken + 2> buffer{};
        const ssize_t length = ::read(fd, buffer.data(), buffer.size());
        if (length > 0)
            token.assign(buffer.data(), static_cast<size_t>(length));
        // Strips trailing whitespace, such as the newline LoadOrCreate writes after the token.
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
            token.pop_back();
    }
    ::close(fd);
    return WellFormed(token) ? token : std::string();
}

} // namespace

std::string Aria2Secret::NewToken()
{
    // 32 / 4 = 8 words of system randomness.
    std::array<quint32, kTokenBytes / sizeof(quint32)> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    // toHex writes two digits per byte, so 32 bytes become 64 digits.
    return QByteArray(reinterpret_cast<const char*>(words.data()), static_cast<qsizetype>(kTokenBytes))
        .toHex()
        .toStdString();
}

Aria2Secret Aria2Secret::LoadOrCreate(const std::filesystem::path& file)
{
    Aria2Secret secret;
    // An empty result covers a missing, foreign, public or malformed file alike.
    secret.m_token = ReadPrivateToken(file);
    if (!secret.m_token.empty())
        return secret;
    // A token that others could read, or none at all: a new one, which only this user can.
    secret.m_token = NewToken();
    // Even when the write fails, the new token is returned; m_problem makes Stored() false.
    if (auto written = WritePrivateFile(file, secret.m_token + "\n"); !written)
        secret.m_problem = written.Message();
    return secret;
}

Aria2Secret Aria2Secret::Unstored(std::string problem)
{
    Aria2Secret secret;
    secret.m_token = NewToken();
    secret.m_problem = std::move(problem);
    return secret;
}

platform::Status Aria2Secret::WritePrivateFile(const std::filesystem::path& file, const std::string& bytes)
{
    // Written beside the file and renamed over it, so the file is never half there; a link in
    // its place is replaced, not followed.
    const std::filesystem::path temporary = file.string() + ".new";
    ::unlink(temporary.c_str());
    // The stale temporary is unlinked first, so O_EXCL fails only on a race, not on leftovers.
    // O_CREAT applies mode 0600 from the start.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return platform::Fail(SystemError("cannot create " + temporary.string()), errno);
    size_t done = 0;
    // A short write goes round again, and EINTR retries. A zero write or any other error ends the
    // loop with done short.
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<size_t>(written);
    }
    // fsync before the rename keeps a renamed file from being empty after a crash.
    bool complete = done == bytes.size() && ::fsync(fd) == 0;
    // errno is saved before close can change it; rename then overwrites it with its own error.
    int error = errno;
    ::close(fd);
    if (complete && ::rename(temporary.c_str(), file.c_str()) != 0) {
        complete = false;
        error = errno;
    }
    // On any failure the temporary is removed and the old file is left as it was.
    if (!complete) {
        ::unlink(temporary.c_str());
        return platform::Fail("cannot write " + file.string() + ": " + std::strerror(error), error);
    }
    return {};
}
