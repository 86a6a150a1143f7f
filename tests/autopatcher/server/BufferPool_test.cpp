#include <gtest/gtest.h>

#include "autopatcher/server/BufferPool.h"

using autopatcher::BufferPool;
using autopatcher::Bytes;

namespace {

TEST(BufferPool, ReusesWholePiecesAndKeepsFew)
{
    BufferPool pool(1000, 2);
    Bytes first = pool.Take(800);
    ASSERT_EQ(first.size(), 800u);
    const std::uint8_t* memory = first.data();
    first[0] = 7;
    pool.Give(std::move(first));
    // The same memory comes back, at the size asked for, without being cleared.
    Bytes again = pool.Take(1000);
    EXPECT_EQ(again.data(), memory);
    EXPECT_EQ(again.size(), 1000u);
    EXPECT_EQ(again[0], 7);

    // A small read gets a buffer of its own size, which the pool does not keep.
    const Bytes small = pool.Take(10);
    EXPECT_EQ(small.size(), 10u);
    EXPECT_LT(small.capacity(), 1000u);
    pool.Give(Bytes(10));
    pool.Give(Bytes(5000));

    // Spares come back last given, first taken; beyond two they are freed.
    Bytes a = pool.Take(1000), b = pool.Take(1000), c = pool.Take(1000);
    const std::uint8_t* kept[] = {a.data(), b.data()};
    pool.Give(std::move(a));
    pool.Give(std::move(b));
    pool.Give(std::move(c));
    EXPECT_EQ(pool.Take(1000).data(), kept[1]);
    EXPECT_EQ(pool.Take(1000).data(), kept[0]);
}

} // namespace
