/*
 * Builds the about box: a fixed-size dialog with the icon at the left, three text lines beside it
 * and an OK button at the top right, styled by the shared dialog sheet. Run is the entry point; it
 * makes a box on the stack and blocks in exec while a ModalDialogScope lives.
 */
#include "launcher/game/CAboutDlg.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "launcher/core/ModalDialogScope.h"
#include "launcher/game/DialogStyle.h"

CAboutDlg::CAboutDlg(const QIcon& icon, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("关于 Orvanna"));
    setStyleSheet(DialogStyle::SheetText());

    auto* iconLabel = new QLabel(this);
    // A null icon falls back to the application's window icon; the 42-pixel pixmap sits centred in
    // a 48-pixel label, which leaves a small margin.
    iconLabel->setPixmap((icon.isNull() ? QGuiApplication::windowIcon() : icon).pixmap(42, 42));
    iconLabel->setFixedSize(48, 48);
    iconLabel->setAlignment(Qt::AlignCenter);

    auto* product = new QLabel(QStringLiteral("Orvanna 1.0 版"), this);
    product->setTextFormat(Qt::PlainText); // no mnemonic or markup processing
    product->setObjectName(QStringLiteral("title"));
    auto* rights = new QLabel(QStringLiteral("版权所有 (C) 2026 Orvanna 工作室"), this);
    auto* maker = new QLabel(QStringLiteral("Orvanna 游戏启动器"), this);

    auto* ok = new QPushButton(QStringLiteral("确定"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(18, 16, 18, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    // The icon spans all three text rows in column 0, and column 1 takes the spare width, so the
    // OK button in column 2 sits at the right edge.
    grid->addWidget(iconLabel, 0, 0, 3, 1, Qt::AlignTop);
    grid->addWidget(product, 0, 1);
    grid->addWidget(rights, 1, 1);
    grid->addWidget(maker, 2, 1);
    grid->addWidget(ok, 0, 2, Qt::AlignTop);
    grid->setColumnStretch(1, 1);
    // The width is at least 400 and the height follows the layout: a hint of 360 x 110 becomes 400
    // x 110.
    setFixedSize(sizeHint().expandedTo(QSize(400, 0)));
}

void CAboutDlg::Run(const QIcon& icon, QWidget* parent)
{
    CAboutDlg box(icon, parent);
    const ModalDialogScope modal;
    box.exec();
}
