#pragma once

namespace platform {

// For programs that download: a transfer receives messages of several megabytes one after
// another. The C library would map each one afresh and give it back when freed, so every page
// of every message is faulted in again (150,000 faults for a 2 GiB file, each slow on a virtual
// machine). Call once at the start of main: large blocks then stay in the heap for reuse.
void KeepLargeBlocksForReuse();

} // namespace platform
