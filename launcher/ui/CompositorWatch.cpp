/*
 * Asks the X server whether the compositing-manager selection of the screen named in DISPLAY has
 * an owner. It asks once at construction, then on every kCheckMs timer tick, and emits changed
 * only when the answer flips. Without an X11 connection or the atom, m_active stays true and Check
 * does nothing.
 */
#include "CompositorWatch.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <cstdlib>

#include <xcb/xcb.h>

namespace {

// The screen of DISPLAY ("host:display.screen"), 0 when it names none.
int ScreenNumber()
{
    const QString display = qEnvironmentVariable("DISPLAY");
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral(":\\d+\\.(\\d+)$")).match(display);
    // For example ":0.1" yields 1; "host:0" has no screen part, does not match and yields 0.
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

} // namespace

CompositorWatch::CompositorWatch(QObject* parent) : QObject(parent)
{
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return;
    m_connection = x11->connection();
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(ScreenNumber());
    // xcb replies are allocated with malloc, hence std::free below.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, name.size(), name.constData()), nullptr);
    if (!atom) {
        m_connection = nullptr;
        return;
    }
    m_selection = atom->atom;
    std::free(atom);
    m_active = AskOwner();
    connect(&m_timer, &QTimer::timeout, this, &CompositorWatch::Check);
    m_timer.start(kCheckMs);
}

bool CompositorWatch::AskOwner() const
{
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        m_connection, xcb_get_selection_owner(m_connection, m_selection), nullptr);
    if (!reply)
        return m_active; // no answer this time: keep the last one
    const bool owned = reply->owner != XCB_NONE;
    std::free(reply);
    return owned;
}

void CompositorWatch::Check()
{
    if (!m_connection)
        return;
    const bool active = AskOwner();
    // Equal answers emit nothing, so listeners see only real changes.
    if (active == m_active)
        return;
    m_active = active;
    emit changed(active);
}
