#pragma once

#include <functional>

class QIcon;
class QMenu;
class QWidget;

// A frameless window has no system menu of its own; this one stands in for it, reached by the
// right mouse button on the window and by Alt+Space.
class SystemMenu
{
public:
    static constexpr const char* kAboutText = "关于 Orvanna(&A)...";
    static constexpr const char* kRepairText = "修复游戏文件";

    // Minimise, close, the repair item (when `repair` is set; it runs `repair`), a separator and
    // the about item. The menu is a child of `window`.
    static QMenu* Build(QWidget* window, const QIcon& icon, const std::function<void()>& repair);

    // Opens the menu on the window's context-menu request and on Alt+Space; it is built on the
    // first request, a child of `window` named kObjectName.
    static void Install(QWidget* window, const QIcon& icon, const std::function<void()>& repair);
    static constexpr const char* kObjectName = "systemMenu";
};
