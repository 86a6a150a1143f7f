/*
 * Turns a directory into the sorted list of files a publication stores, and digests single files.
 * Walk collects regular files with relative '/' names, checks each name, sorts by name and then
 * runs Digest on the worker pool, one file per task. Digest reads a file once, feeding a SHA-256,
 * the RakNet block hash and an optional copy.
 */
#include "autopatcher/repository/TreeScan.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "autopatcher/support/UniqueFd.h"
#include "autopatcher/support/WorkerPool.h"
#include "autopatcher/wire/AutopatcherMessages.h"
#include "autopatcher/wire/RakNetHash.h"
#include "platform/StateDirectory.h"

namespace fs = std::filesystem;

namespace autopatcher {

namespace {

std::string Hex(const unsigned char* p, std::size_t n)
{
    // Lowercase hex, two characters per byte: 0xAB becomes "ab".
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += kHex[p[i] >> 4];
        out += kHex[p[i] & 15];
    }
    return out;
}

} // namespace

platform::Status TreeScan::ValidFileName(const std::string& name)
{
    // The limit is exclusive, so the longest accepted name has kMaxNameChars - 1 bytes.
    if (name.empty() || name.size() >= static_cast<std::size_t>(kMaxNameChars))
        return platform::Fail("file name longer than " + std::to_string(kMaxNameChars - 1) +
                              " bytes: " + name);
    // Clients write the name below their directory as it stands; keep it plain and portable.
    if (std::any_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\' || c == ':';
        }))
        return platform::Fail("file name with a control character, '\\' or ':' cannot be published: " + name);
    return {};
}

platform::Result<FileRecord> TreeScan::Digest(const std::string& path, int copyFd)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st
    {
    };
    if (!fd.IsOpen() || ::fstat(fd.Get(), &st) != 0)
        return UniqueFd::Errno("cannot read " + path);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return platform::Fail("SHA-256 unavailable");
    // RakNet hashes in 64 KiB blocks seeded with the total length; the buffer is a multiple.
    constexpr std::size_t kBlock = RakNetHash::kBlockBytes;
    // The buffer is a whole number of RakNet blocks, one more than the file needs, capped at 16. A
    // file under one block gets a one-block buffer, and large files get 16 blocks.
    const std::size_t bufferBytes =
        std::min<std::size_t>(16 * kBlock, (static_cast<std::size_t>(st.st_size) / kBlock + 1) * kBlock);
    std::vector<std::uint8_t> buf(bufferBytes);
    // The RakNet hash starts from the file size truncated to 32 bits and is chained through every
    // block.
    std::uint32_t hash = static_cast<std::uint32_t>(st.st_size);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        if (!UniqueFd::ReadFull(fd.Get(), buf.data(), buf.size(), got))
            return UniqueFd::Errno("cannot read " + path);
        if (got == 0)
            break;
        total += got;
        EVP_DigestUpdate(sha.get(), buf.data(), got);
        // Since the buffer is a multiple of kBlock, only the final block of the file is short.
        for (std::size_t off = 0; off < got; off += kBlock)
            hash = RakNetHash::Block(buf.data() + off, std::min(kBlock, got - off), hash);
        if (copyFd >= 0 && !UniqueFd::WriteAll(copyFd, buf.data(), got))
            return UniqueFd::Errno("cannot write the repository");
        // A short read means end of file; a file that exactly fills the buffer ends on the next
        // read, which returns 0.
        if (got < buf.size())
            break;
    }
    // A byte count that differs from the size fstat gave means the file changed while it was read.
    if (total != static_cast<std::uint64_t>(st.st_size))
        return platform::Fail(path + " changed while it was read");
    if (total >= (1ull << 32))
        return platform::Fail(path + ": files of 4 GiB or more cannot be sent");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_DigestFinal_ex(sha.get(), md, &mdLen);
    FileRecord rec;
    rec.object = Hex(md, mdLen);
    // An empty file gets a RakNet hash of 0.
    rec.hash = total == 0 ? 0 : hash;
    rec.size = total;
    return rec;
}

platform::Result<std::vector<ScannedFile>> TreeScan::Walk(const std::string& dir)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return platform::Fail("not a directory: " + dir);
    std::vector<ScannedFile> found;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // An install folder published as it stands: the launcher's state stays with it.
        if (it.depth() == 0 && it->path().filename() == platform::kStateDirectoryName) {
            it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows symbolic links, so a link to a file is published under the
        // link's name.
        if (!it->is_regular_file(ec))
            continue;
        ScannedFile file;
        file.record.name = fs::relative(it->path(), dir, ec).generic_string();
        if (ec)
            break;
        if (auto valid = ValidFileName(file.record.name); !valid)
            return valid.Failure();
        file.path = it->path().string();
        found.push_back(std::move(file));
    }
    if (ec)
        return platform::Fail("cannot read " + dir + ": " + ec.message());
    // The list is sorted before hashing, so its order does not depend on the directory iteration;
    // VersionDiff::Between needs lists sorted by name.
    std::sort(found.begin(), found.end(),
              [](const ScannedFile& a, const ScannedFile& b) { return a.record.name < b.record.name; });
    // Each task writes only its own element of found, so the tasks share no other state.
    const platform::Status hashed = WorkerPool::ForEach(found.size(), [&](std::size_t i) -> platform::Status {
        auto digest = Digest(found[i].path, -1);
        if (!digest)
            return digest.Failure();
        // Digest returns a record without a name, so the name is kept aside and restored.
        std::string name = std::move(found[i].record.name);
        found[i].record = std::move(digest).Value();
        found[i].record.name = std::move(name);
        return {};
    });
    if (!hashed)
        return hashed.Failure();
    return found;
}

} // namespace autopatcher
