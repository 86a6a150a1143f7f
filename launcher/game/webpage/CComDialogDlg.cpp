#include "CComDialogDlg.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include "CHtmlBrower.h"

CComDialogDlg::CComDialogDlg(QWidget* owner, const QString& address, std::function<bool()> modalDialogRunning,
                             WebRequestFilter allowRequest)
    : QDialog(owner, Qt::Tool | Qt::FramelessWindowHint), m_modalDialogRunning(std::move(modalDialogRunning))
{
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(kWidth, kHeight);
    // The view overlaps each edge by two pixels, hiding the browser's own border.
    m_view = new CHtmlBrower(this, std::move(allowRequest));
    m_view->setGeometry(-2, -2, kWidth + 4, kHeight + 4);
    m_view->SetUrl(address);        // stored only: navigation is still off
    m_view->EnableNavigation(true); // the one and only navigation
    // The page's input widgets are created by the engine later; watching the application
    // catches them all.
    qApp->installEventFilter(this);
}

CComDialogDlg::~CComDialogDlg()
{
    qApp->removeEventFilter(this);
}

void CComDialogDlg::Place(QPoint mainWindowTopLeft)
{
    SetPlacement(QRect(mainWindowTopLeft + QPoint(kOffsetX, kOffsetY), QSize(kWidth, kHeight)));
}

void CComDialogDlg::SetPlacement(const QRect& screenRect)
{
    setGeometry(screenRect);
    update();
}

void CComDialogDlg::Retry()
{
    m_view->Retry();
}

bool CComDialogDlg::OwnsObject(const QObject* object) const
{
    for (; object; object = object->parent()) {
        if (object == this)
            return true;
    }
    return false;
}

bool CComDialogDlg::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
        if (m_modalDialogRunning && m_modalDialogRunning() && OwnsObject(watched))
            return true;
        break;
    case QEvent::WindowActivate:
        // The window manager may activate the page on a click; give the focus back to the
        // dialog that runs.
        if (watched == this && m_modalDialogRunning && m_modalDialogRunning()) {
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->activateWindow();
        }
        break;
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}
