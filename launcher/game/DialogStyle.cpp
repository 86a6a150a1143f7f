/*
 * Returns the one stylesheet that the launcher's dialogs apply, after making sure the resources it
 * refers to are registered. The first call registers the GameDialogs resources; every call returns
 * the same fixed sheet text.
 */
#include "launcher/game/DialogStyle.h"

#include <QtGlobal>

// A static library's resources are registered only on request; the macro must stand outside
// any namespace.
static void RegisterGameDialogResources()
{
    Q_INIT_RESOURCE(GameDialogs);
}

QString DialogStyle::SheetText()
{
    // A function-local static runs its initializer only on the first call, once even when several
    // threads call. The comma operator lets the void registration run inside it. The down-arrow
    // image below is a resource path, so registration has to come before the sheet is first used.
    static const bool registered = (RegisterGameDialogResources(), true);
    Q_UNUSED(registered);
    return QStringLiteral(R"(
QDialog { background-color: #1d2026; }
QLabel { color: #d8dce4; font-size: 13px; }
QLabel#title { color: #f2c76b; font-size: 15px; font-weight: bold; }
QFrame#row {
    background-color: #262a32; border: 1px solid #3a404c; border-radius: 5px;
}
QComboBox {
    color: #eef0f4; background-color: #313743; border: 1px solid #4a5262; border-radius: 4px;
    padding: 3px 8px; min-height: 20px; font-size: 13px;
}
QComboBox:hover { border-color: #c9a04a; }
QComboBox:focus { border-color: #e0b458; }
QComboBox::drop-down {
    subcontrol-origin: padding; subcontrol-position: center right; width: 22px;
    border-left: 1px solid #4a5262;
}
QComboBox::down-arrow { image: url(:/game/ComboArrow.svg); width: 10px; height: 6px; }
QComboBox QAbstractItemView {
    color: #eef0f4; background-color: #2b303a; border: 1px solid #4a5262;
    selection-background-color: #8a6a2a; selection-color: #ffffff; outline: none;
}
QPushButton {
    color: #f4f4f4; background-color: #3b4250; border: 1px solid #59627a; border-radius: 4px;
    padding: 5px 18px; min-width: 64px; font-size: 13px;
}
QPushButton:hover { background-color: #4a5366; }
QPushButton:pressed { background-color: #2c323d; }
QPushButton:default { background-color: #a67c2e; border-color: #d9aa52; }
QPushButton:default:hover { background-color: #b98c38; }
QMessageBox { background-color: #1d2026; }
)");
}
