#include <cstdio>

#include "Commands.h"

// Placeholder until the client side lands; it is replaced, not extended.
int RunFetch(int, char**)
{
    std::fputs("autopatch: fetch not built yet\n", stderr);
    return 2;
}
