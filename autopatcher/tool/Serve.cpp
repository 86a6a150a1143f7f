#include <cstdio>

#include "Commands.h"

int RunServe(int, char**)
{
    std::fputs("autopatch: serve not built yet\n", stderr);
    return 2;
}
