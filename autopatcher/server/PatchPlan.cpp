/*
 * Refuse empties the files and the patch count, so a refused plan carries nothing to send.
 * RefusalText and Note turn a plan into the 53's text and the request log's line.
 */
#include "autopatcher/server/PatchPlan.h"

#include <utility>

namespace autopatcher {

void PatchPlan::Refuse(Refusal step, std::string why)
{
    refusal = step;
    detail = std::move(why);
    files.clear();
    patches = 0;
}

std::string PatchPlan::RefusalText() const
{
    switch (refusal) {
    case Refusal::BadRequest:
        return "bad patch request: " + detail;
    case Refusal::StoreFailed:
        return detail;
    case Refusal::FileTooLarge:
        return detail + " is too large to send";
    // An unrefused plan has no refusal text.
    case Refusal::None:
        break;
    }
    return {};
}

std::string PatchPlan::Note() const
{
    if (Refused())
        return "error: " + RefusalText();
    return "patch request " + application + " set " + std::to_string(setId) + ": " +
           std::to_string(files.size()) + " files, " + std::to_string(patches) + " as patches";
}

} // namespace autopatcher
