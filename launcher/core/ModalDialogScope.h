#pragma once

// Marks that a modal dialog (the about box, the settings dialog, a message box over the window)
// runs; the web page window reads it to refuse clicks meanwhile. Scopes nest. UI thread only.
class ModalDialogScope
{
public:
    ModalDialogScope();
    ~ModalDialogScope();
    ModalDialogScope(const ModalDialogScope&) = delete;
    ModalDialogScope& operator=(const ModalDialogScope&) = delete;

    static bool IsActive();

private:
    bool m_previous;
};
