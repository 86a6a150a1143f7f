#include "WebPagePlugin.h"

#include "CComDialogDlg.h"

IWebPageWindow* WebPagePlugin::CreateWebPageWindow(QWidget* owner, const QString& address,
                                                   std::function<bool()> modalDialogRunning)
{
    return new CComDialogDlg(owner, address, std::move(modalDialogRunning));
}
