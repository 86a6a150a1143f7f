#pragma once

#include <QDialog>
#include <functional>

#include "launcher/game/IWebPageFactory.h"

class CHtmlBrower;

// The borderless window that carries the web page over the main window's skin. Owned by the
// main window, so it minimises and closes with it; Enter and Escape do not close it.
class CComDialogDlg : public QDialog, public IWebPageWindow
{
    Q_OBJECT

public:
    static constexpr int kOffsetX = 252;
    static constexpr int kOffsetY = 240;
    static constexpr int kWidth = 521;
    static constexpr int kHeight = 292;

    CComDialogDlg(QWidget* owner, const QString& address, std::function<bool()> modalDialogRunning,
                  WebRequestFilter allowRequest = {});
    ~CComDialogDlg() override;

    QWidget* Window() override { return this; }
    void Place(QPoint mainWindowTopLeft) override;
    void SetPlacement(const QRect& screenRect) override;
    void Retry() override;

    CHtmlBrower* View() const { return m_view; }

    void accept() override {}
    void reject() override {}
    void done(int) override {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool OwnsObject(const QObject* object) const;

    CHtmlBrower* m_view = nullptr;
    std::function<bool()> m_modalDialogRunning;
};
