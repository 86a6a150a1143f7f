/*
 * An image button with four state images that adds itself to a registry. A press marks it Pressed
 * and records a pending click. The command then runs on the next mouse move, not on release. Its
 * placement sets the hit area and the size at which images are drawn.
 */
#include "CImageButton.h"

#include <QPainter>

#include "ButtonRegistry.h"
#include "launcher/core/SkinLayout.h"

CImageButton::CImageButton(ButtonRegistry& registry)
{
    // The registry stores only this pointer, so the button must outlive its use there.
    registry.Add(this);
}

void CImageButton::SetImages(int normal, int hover, int pressed, int disabled, const QString& root)
{
    const std::array<int, 4> ids{normal, hover, pressed, disabled};
    // Slots follow the argument order: normal, hover, pressed, disabled.
    for (size_t i = 0; i < ids.size(); ++i)
        skin::LoadSkinImage(ids[i], m_images[i], root);
}

void CImageButton::SetImageSet(const std::array<QImage, 4>& images)
{
    m_images = images;
}

void CImageButton::SetPlace(int shape, int x, int y, bool keepPressed)
{
    // The size comes from the first loaded image among Normal, Hover and Pressed; if none are
    // loaded, the call changes nothing.
    const QImage* first = nullptr;
    for (int state : {Normal, Hover, Pressed}) {
        if (!m_images[static_cast<size_t>(state)].isNull()) {
            first = &m_images[static_cast<size_t>(state)];
            break;
        }
    }
    if (!first)
        return;
    m_x = x;
    m_y = y;
    m_keepPressed = keepPressed;
    m_shape = shape;
    m_w = first->width();
    m_h = first->height();
    // Integer halves: width 175 at x 733 gives a centre at 820.
    m_centreX = x + m_w / 2;
    m_centreY = y + m_h / 2;
}

bool CImageButton::HitTest(QPoint point) const
{
    switch (m_shape) {
    case Rectangle:
        // Both edges count, so the area is m_w + 1 pixels wide.
        return m_x <= point.x() && point.x() <= m_x + m_w && m_y <= point.y() && point.y() <= m_y + m_h;
    case Circle: {
        // 64-bit values keep the squared distances from overflowing.
        const qint64 dx = point.x() - m_centreX;
        const qint64 dy = point.y() - m_centreY;
        // The same radius whatever the image size.
        return dx * dx + dy * dy < SkinLayout::kHotRadius * SkinLayout::kHotRadius;
    }
    default:
        return false;
    }
}

bool CImageButton::OnMouseMove(QPoint point)
{
    const int before = m_state;
    if (before == Disabled)
        return false;
    if (m_clickPending) {
        // Cleared first: a command that runs a nested event loop (a modal dialog) must not
        // see its own click still pending and run again.
        m_clickPending = false;
        if (m_command)
            m_command(*this);
    }
    // A keep-pressed button stays Pressed once pressed.
    if (!(m_keepPressed && m_state == Pressed))
        m_state = HitTest(point) ? Hover : Normal;
    // True tells the caller that the button's look changed.
    return m_state != before;
}

bool CImageButton::OnLButtonDown(QPoint point)
{
    const int before = m_state;
    if (before == Disabled)
        return false;
    // A press outside the button leaves its state unchanged.
    if (HitTest(point)) {
        m_state = Pressed;
        m_clickPending = true;
    }
    return m_state != before;
}

void CImageButton::Draw(QPainter& painter) const
{
    // The state is checked before it is used as an index.
    if (m_state < Normal || m_state > Disabled)
        return;
    const QImage& image = m_images[static_cast<size_t>(m_state)];
    if (image.isNull())
        return;
    painter.drawImage(QRect(m_x, m_y, m_w, m_h), image);
}
