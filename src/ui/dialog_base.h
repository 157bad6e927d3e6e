#pragma once

#include <QDialog>

// Base of the larger dialogs: a resizable window of its own that, each time it is shown, takes
// a fraction of its parent's size and is centred over the parent.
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
