#include "FileMd5.h"

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "platform/RegularFile.h"

namespace {

std::string Hex(const unsigned char* bytes, unsigned int length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

struct ContextDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

std::string FileMd5Hex(const std::filesystem::path& file)
{
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return {};

    // Only a regular file is digested: a FIFO in its place would hold the check for ever.
    const platform::Result<int> opened = platform::OpenRegularFile(file);
    if (opened) {
        const int fd = opened.Value();
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        // Large reads: the digest, not the system calls, should bound the time.
        std::vector<unsigned char> buffer(1 << 20);
        bool failed = false;
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failed = true;
                break;
            }
            if (got == 0)
                break;
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
        }
        ::close(fd);
        if (failed) {
            // A read error is treated like an unreadable file: the digest of empty input.
            EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr);
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1)
        return {};
    return Hex(digest.data(), length);
}
