#include "launcher/game/SystemMenu.h"

#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QShortcut>
#include <QWidget>

#include "launcher/game/CAboutDlg.h"

QMenu* SystemMenu::Build(QWidget* window, const QIcon& icon, const std::function<void()>& repair)
{
    auto* menu = new QMenu(window);
    menu->setStyleSheet(QStringLiteral(
        "QMenu { background-color: #262a32; color: #e6e8ee; border: 1px solid #4a5262; padding: 4px; }"
        "QMenu::item { padding: 5px 24px; }"
        "QMenu::item:selected { background-color: #8a6a2a; }"
        "QMenu::separator { height: 1px; background: #4a5262; margin: 4px 8px; }"));
    menu->addAction(QStringLiteral("最小化(&N)"), window, &QWidget::showMinimized);
    QAction* close = menu->addAction(QStringLiteral("关闭(&C)"), window, &QWidget::close);
    close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    // With no repair callback the item is left out altogether, not shown disabled.
    if (repair)
        menu->addAction(QString::fromUtf8(kRepairText), window, repair);
    menu->addSeparator();
    // The icon is captured by value, so the about box still gets it long after Build has returned.
    menu->addAction(QString::fromUtf8(kAboutText), window, [icon, window] { CAboutDlg::Run(icon, window); });
    return menu;
}

void SystemMenu::Install(QWidget* window, const QIcon& icon, const std::function<void()>& repair)
{
    // Built when first asked for: its style sheet need not be parsed while the launcher starts.
    const auto popup = [window, icon, repair](QPoint at) {
        QMenu* menu = window->findChild<QMenu*>(QString::fromLatin1(kObjectName), Qt::FindDirectChildrenOnly);
        if (!menu) {
            menu = Build(window, icon, repair);
            menu->setObjectName(QString::fromLatin1(kObjectName));
        }
        // `at` is in window coordinates: the click position for a right click, and the top-left
        // corner for Alt+Space.
        menu->popup(window->mapToGlobal(at));
    };
    window->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(window, &QWidget::customContextMenuRequested, window, popup);
    auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), window);
    QObject::connect(shortcut, &QShortcut::activated, window, [popup] { popup(QPoint(0, 0)); });
}
