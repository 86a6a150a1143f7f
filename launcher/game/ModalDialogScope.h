#pragma once

// Marks that the about box or the settings dialog runs modally; the web page window reads it
// to refuse clicks meanwhile. UI thread only.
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
