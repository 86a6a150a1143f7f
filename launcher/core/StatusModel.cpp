/*
 * Keeps three status strings behind one mutex and counts every write, so a reader watching
 * TextWrites sees when new text arrived; GBK input is converted before the lock is taken.
 */
#include "StatusModel.h"

#include "platform/AnsiText.h"

StatusModel::StatusModel()
    : m_texts{QStringLiteral("查找更新服务器..."), QStringLiteral("0/0"), QStringLiteral("0%")}
{
}

void StatusModel::SetStatusText(int slot, std::string_view ansiText)
{
    if (slot < 0 || slot > 2)
        return;
    SetStatusTextUnicode(slot, platform::FromAnsi(ansiText));
}

void StatusModel::SetStatusTextUnicode(int slot, const QString& text)
{
    if (slot < 0 || slot > 2)
        return;
    std::lock_guard lock(m_mutex);
    m_texts[static_cast<size_t>(slot)] = text;
    // Counted under the lock after the store, so a reader that sees the new count finds the new
    // text.
    ++m_textWrites;
}

QString StatusModel::Text(int slot) const
{
    if (slot < 0 || slot > 2)
        return {};
    std::lock_guard lock(m_mutex);
    return m_texts[static_cast<size_t>(slot)];
}

std::array<QString, 3> StatusModel::Texts() const
{
    std::lock_guard lock(m_mutex);
    return m_texts;
}
