#include "ui/dialog_base.h"

#include <QScreen>
#include <QShowEvent>

ResizableDialog::ResizableDialog(QWidget* parent, double width_factor, double height_factor)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint |
                          Qt::WindowMinimizeButtonHint),
      width_factor(width_factor), height_factor(height_factor) {
    setSizeGripEnabled(true);
}

void ResizableDialog::showEvent(QShowEvent* event) {
    // The window the parent sits in: a dialog opened from a widget deep inside the main window
    // is centred on the main window, in screen coordinates.
    const QWidget* anchor = parentWidget() ? parentWidget()->window() : nullptr;
    const QScreen* on = anchor && anchor->screen() ? anchor->screen() : screen();
    const QRect available = on ? on->availableGeometry() : QRect();
    if (anchor) {
        QSize size(static_cast<int>(anchor->width() * width_factor),
                   static_cast<int>(anchor->height() * height_factor));
        // Never smaller than the content needs, never larger than the screen.
        size = size.expandedTo(minimumSizeHint());
        if (available.isValid())
            size = size.boundedTo(available.size());
        resize(size);
        const QRect frame = anchor->frameGeometry();
        const QPoint centre(frame.x() + frame.width() / 2, frame.y() + frame.height() / 2);
        QPoint top_left(centre.x() - size.width() / 2, centre.y() - size.height() / 2);
        if (available.isValid()) {
            top_left.setX(qBound(available.left(), top_left.x(), available.right() + 1 - size.width()));
            top_left.setY(qBound(available.top(), top_left.y(), available.bottom() + 1 - size.height()));
        }
        // Having moved the dialog ourselves also keeps QDialog from re-centring it.
        move(top_left);
    }
    QDialog::showEvent(event);
}
