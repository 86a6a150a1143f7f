#pragma once

#include <cstdint>
#include <string>

#include "platform/Result.h"

namespace autopatcher {

// What a patch run tells its user about one file. For each file: Downloaded or DownloadedPatch
// once its data has arrived, then Written, Patched, CopyOnRestart or one of the failures.
struct FileNotice
{
    enum class Kind
    {
        Patched,            // a patch was applied and the result is in place
        Written,            // a whole file is in place
        WriteFailure,       // the file cannot be written at all
        PatchTargetMissing, // the file to be patched is missing
        PatchFailure,       // the patch did not apply
        ChecksumFailure,    // the result has the wrong checksum
        CopyOnRestart,      // in use: written beside it, replaced at restart
        Downloaded,         // a whole file has arrived
        DownloadedPatch,    // a patch for the file has arrived
        Other,
    };

    Kind kind = Kind::Other;
    std::string name;          // as the server named it, control characters shown as escapes
    std::uint32_t index = 0;   // zero-based position in the transfer set
    std::uint32_t setSize = 0; // files in the transfer set
    platform::Error reason;    // for the failures: why, when known (printable, as the name)
};

// Progress of a file's data while it arrives.
struct FileProgress
{
    FileNotice file;
    std::uint32_t partCount = 0;
    std::uint32_t partTotal = 1;
};

} // namespace autopatcher
