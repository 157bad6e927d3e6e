#include "ui/dialog_base.h"

#include <QShowEvent>

ResizableDialog::ResizableDialog(QWidget* parent, double width_factor, double height_factor)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowMinimizeButtonHint),
      width_factor(width_factor), height_factor(height_factor) {
    setSizeGripEnabled(true);
}

void ResizableDialog::showEvent(QShowEvent* event) {
    if (const QWidget* parent = parentWidget()) {
        const QRect area = parent->geometry();
        const int width = static_cast<int>(area.width() * width_factor);
        const int height = static_cast<int>(area.height() * height_factor);
        const int centre_x = area.x() + area.width() / 2;
        const int centre_y = area.y() + area.height() / 2;
        resize(width, height);
        // Having moved the dialog ourselves also keeps QDialog from re-centring it.
        move(centre_x - width / 2, centre_y - height / 2);
    }
    QDialog::showEvent(event);
}
