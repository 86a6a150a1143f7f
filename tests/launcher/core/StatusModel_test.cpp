/*
 * Tests StatusModel: the initial texts and progress values, that slots outside the valid range
 * change nothing, GBK conversion and the empty text, and, across two threads, that a reader only
 * ever sees whole texts and progress values in range while a writer changes them.
 */
#include <thread>

#include <gtest/gtest.h>

#include "launcher/core/StatusModel.h"

TEST(StatusModel, StartsWithTheInitialTexts)
{
    StatusModel model;
    EXPECT_EQ(model.Text(StatusModel::StatusLine), QStringLiteral("查找更新服务器..."));
    EXPECT_EQ(model.Text(StatusModel::CountLine), QStringLiteral("0/0"));
    EXPECT_EQ(model.Text(StatusModel::PercentLine), QStringLiteral("0%"));
    EXPECT_EQ(model.overallProgress.load(), 0.0f);
    EXPECT_EQ(model.fileProgress.load(), 0.0f);
}

TEST(StatusModel, SlotsOutsideTheRangeChangeNothing)
{
    StatusModel model;
    const auto before = model.Texts();
    // The -1 slot and slots from 3 upward are out of range; each set must leave every text
    // unchanged.
    for (int slot : {-1, 3, 100}) {
        model.SetStatusText(slot, "x");
        EXPECT_EQ(model.Texts(), before) << "slot " << slot;
    }
}

TEST(StatusModel, ConvertsGbkAndAcceptsTheEmptyText)
{
    StatusModel model;
    // "更新错误" in GBK
    model.SetStatusText(StatusModel::StatusLine, "\xb8\xfc\xd0\xc2\xb4\xed\xce\xf3");
    EXPECT_EQ(model.Text(StatusModel::StatusLine), QStringLiteral("更新错误"));
    model.SetStatusText(StatusModel::PercentLine, "");
    EXPECT_TRUE(model.Text(StatusModel::PercentLine).isEmpty());
}

TEST(StatusModel, WriterAndReaderOnTwoThreadsSeeWholeTexts)
{
    StatusModel model;
    const QString a = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    const QString b = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            model.SetStatusTextUnicode(StatusModel::StatusLine, (i % 2) ? a : b);
            // The written progress goes from 0 to 0.99, so any value read outside 0 to 1 counts as
            // torn.
            model.fileProgress.store(static_cast<float>(i % 100) / 100.0f);
        }
        stop = true;
    });
    int torn = 0;
    while (!stop) {
        const QString seen = model.Text(StatusModel::StatusLine);
        // The initial text is also allowed, because the reader may run before the first write.
        if (seen != a && seen != b && seen != QStringLiteral("查找更新服务器..."))
            ++torn;
        const float f = model.fileProgress.load();
        if (f < 0.0f || f > 1.0f)
            ++torn;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}
