#pragma once

#include <QString>

// The dark look shared by the launcher's own dialogs, matching the skin of the main window.
class DialogStyle
{
public:
    static QString SheetText();
};
