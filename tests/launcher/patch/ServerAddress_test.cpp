#include <gtest/gtest.h>

#include "launcher/patch/ServerAddress.h"

namespace {

// Only names the local hosts file answers: a failed lookup would ask the outside resolver.
TEST(ServerAddress, ResolvesToDottedIPv4OrFallsBackToLoopback)
{
    struct Row
    {
        const char* host;
        const char* address;
    };
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.4.3.2", "127.4.3.2"},
        {"localhost", "127.0.0.1"},
        {"", "127.0.0.1"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ResolveUpdateServer(row.host), row.address) << row.host;
}

} // namespace
