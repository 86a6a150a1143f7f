#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "autopatcher/server/FilePusher.h"

namespace autopatcher {

// What a patch request asks the server to send, as planned from the store; or the step that
// refused it, which the client hears as a single 53.
struct PatchPlan
{
    enum class Refusal
    {
        None,
        BadRequest,   // the request does not decode; detail: the decoder's reason
        StoreFailed,  // the store could not answer, an unknown application among others; detail: its reason
        FileTooLarge, // a payload past the protocol's 32-bit lengths; detail: the file's name
    };

    Refusal refusal = Refusal::None;
    std::string detail;
    std::string application;
    std::uint16_t setId = 0;
    std::vector<PlannedFile> files;
    std::size_t patches = 0; // of the files, those sent as patches
    double serverDate = 0;

    bool Refused() const { return refusal != Refusal::None; }
    // Refused at `step`: nothing is sent.
    void Refuse(Refusal step, std::string why);
    // The 53's text for a refused request.
    std::string RefusalText() const;
    // The request log's line: what is sent, or why nothing is. Read before the files are handed on.
    std::string Note() const;
};

} // namespace autopatcher
