#pragma once

#include <QDialog>

// Base of the larger dialogs: a resizable window of its own that, each time it is shown, takes
// a fraction of its parent window's size (at least what its content needs, at most the screen)
// and is centred over the parent window, moved as far as needed to lie fully on the screen.
class ResizableDialog : public QDialog {
    Q_OBJECT

public:
    explicit ResizableDialog(QWidget* parent = nullptr, double width_factor = 0.5,
                             double height_factor = 0.5);

    double width_factor;
    double height_factor;

protected:
    void showEvent(QShowEvent* event) override;
};
