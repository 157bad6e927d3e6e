#pragma once

// Previews of binary attribute values (photos, certificates, other byte strings) and the
// dialog with the full image, certificate details or hex dump.

#include "utils/binary_detect.h"

#include <QByteArray>
#include <QDialog>
#include <QFrame>
#include <QString>

#include <memory>

class BinaryDetailDialog;
class QHBoxLayout;

class BinaryPreviewWidget final : public QFrame {
    Q_OBJECT

public:
    BinaryPreviewWidget(const QString& attribute, const QByteArray& data, QWidget* parent = nullptr);

    QString attribute() const { return m_attribute; }
    BinaryDataType data_type() const { return m_type; }

    // The two buttons: the detail dialog (modal, built by create_detail_dialog) and saving the raw bytes.
    void show_details();
    std::unique_ptr<BinaryDetailDialog> create_detail_dialog();
    void save_to_file();

private:
    void _build_image_preview(QHBoxLayout* layout);
    void _build_certificate_preview(QHBoxLayout* layout);

    QString m_attribute;
    QByteArray m_data;
    BinaryDataType m_type;
};

class BinaryDetailDialog final : public QDialog {
    Q_OBJECT

public:
    static constexpr int MAX_IMAGE_SIZE = 600;

    BinaryDetailDialog(const QString& attribute, const QByteArray& data, BinaryDataType type,
                       QWidget* parent = nullptr);

    void save_to_file();
    void copy_base64();

private:
    QWidget* _build_image_view();
    QWidget* _build_certificate_view();
    QWidget* _build_hex_view();

    QString m_attribute;
    QByteArray m_data;
    BinaryDataType m_type;
};

// Asks for a path and writes the bytes unchanged, reporting the outcome in a box.
void save_binary_data(QWidget* parent, const QByteArray& data, const QString& proposed_name,
                      const QString& filter);
