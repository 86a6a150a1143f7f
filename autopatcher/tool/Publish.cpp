#include <cstdio>

#include "Commands.h"

int RunPublish(int, char**)
{
    std::fputs("autopatch: publish not built yet\n", stderr);
    return 2;
}
