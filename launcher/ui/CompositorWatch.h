#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>

struct xcb_connection_t;

// Whether a compositing manager blends the windows of the screen, so that a window's
// transparent pixels show what is behind it. On X11 that is whoever owns the selection
// _NET_WM_CM_S<screen>, asked at start and every second after (it comes and goes with the
// desktop's settings). Elsewhere (Wayland, no display) windows are always composited.
class CompositorWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr int kCheckMs = 1000;

    explicit CompositorWatch(QObject* parent = nullptr);

    bool Active() const { return m_active; }
    // Asks now; emits changed() when the answer differs from the last.
    void Check();

signals:
    void changed(bool active);

private:
    bool AskOwner() const;

    xcb_connection_t* m_connection = nullptr;
    std::uint32_t m_selection = 0; // the atom of _NET_WM_CM_S<screen>
    bool m_active = true;
    QTimer m_timer;
};
