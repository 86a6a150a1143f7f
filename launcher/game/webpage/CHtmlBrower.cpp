#include "CHtmlBrower.h"

#include <QUrl>

CHtmlBrower::CHtmlBrower(QWidget* parent) : QWebEngineView(parent) {}

void CHtmlBrower::SetUrl(const QString& address)
{
    m_address = address;
    if (m_navigate)
        Navigate();
}

bool CHtmlBrower::EnableNavigation(bool on)
{
    if (on == m_navigate)
        return m_navigate;
    m_navigate = on;
    if (on && !m_address.isEmpty())
        Navigate();
    else if (!on)
        m_address.clear();
    return m_navigate;
}

void CHtmlBrower::Navigate()
{
    if (!m_address.isEmpty())
        load(QUrl::fromUserInput(m_address));
}
