#pragma once

#include <QDialog>

class QIcon;

// The about box: product name with its fixed version, two lines of credits, the icon.
class CAboutDlg : public QDialog
{
    Q_OBJECT

public:
    // A null icon stands for the application's window icon.
    explicit CAboutDlg(const QIcon& icon, QWidget* parent = nullptr);

    // Runs a fresh box modally with the modal-dialog flag set for its duration.
    static void Run(const QIcon& icon, QWidget* parent = nullptr);
};
