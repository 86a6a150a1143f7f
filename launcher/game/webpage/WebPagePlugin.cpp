/*
 * Creates each web page window as a CComDialogDlg, passing the owner, address, modal-dialog check
 * and request filter straight through.
 */
#include "WebPagePlugin.h"

#include "CComDialogDlg.h"

IWebPageWindow* WebPagePlugin::CreateWebPageWindow(QWidget* owner, const QString& address,
                                                   std::function<bool()> modalDialogRunning,
                                                   WebRequestFilter allowRequest)
{
    return new CComDialogDlg(owner, address, std::move(modalDialogRunning), std::move(allowRequest));
}
