#include "autopatcher/diff/PatchMaker.h"

#include <algorithm>
#include <vector>

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "autopatcher/diff/BsDiff.h"
#include "autopatcher/support/UniqueFd.h"

namespace autopatcher {

namespace {

// Old contents under 1/16 of the new size count as small.
constexpr std::uint64_t kSmallOldRatio = 16;

// Building a patch from a small old content still costs a suffix-array search for every new byte
// (over a minute for tens of megabytes), so a sample from the middle of the new content must
// compress by a tenth before it is tried.
bool NewContentCompresses(const std::string& newPath, std::uint64_t newSize)
{
    constexpr std::size_t kSample = 1u << 20;
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kSample, newSize));
    UniqueFd fd(::open(newPath.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<char> in(size);
    std::size_t got = 0;
    if (!fd.IsOpen() || ::lseek(fd.Get(), static_cast<off_t>((newSize - size) / 2), SEEK_SET) < 0 ||
        !UniqueFd::ReadFull(fd.Get(), reinterpret_cast<std::uint8_t*>(in.data()), size, got) || got != size)
        return true; // cannot tell: the patch attempt will report what is wrong
    std::vector<char> out(size + size / 100 + 600);
    unsigned outLength = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &outLength, in.data(), static_cast<unsigned>(size), 1, 0, 0) !=
        BZ_OK)
        return true;
    return outLength < size - size / 10;
}

} // namespace

bool PatchMaker::WorthTrying(std::uint64_t oldSize, const std::string& newPath, std::uint64_t newSize)
{
    if (newSize == 0 || newSize > kMaxInput || oldSize > kMaxInput)
        return false;
    if (oldSize * kSmallOldRatio < newSize)
        return NewContentCompresses(newPath, newSize);
    return true;
}

platform::Status PatchMaker::Write(const std::string& oldPath, const std::string& newPath, int outFd,
                                   const std::string& spoolDirectory)
{
    return BsDiff::CreateFromFiles(oldPath, newPath, outFd, spoolDirectory);
}

} // namespace autopatcher
