/*
 * Shows a binary attribute value as a compact preview row with buttons for a detail dialog and for
 * saving. The type detected when the preview is built picks its layout and is handed on to the
 * dialog, which chooses between an image, certificate fields and a hex dump without detecting
 * again. Decoding happens separately in each view, so a value recognised as an image or
 * certificate may still fail to decode, and each view has its own fallback for that. Both save
 * paths end in one shared function that writes the raw bytes and reports the outcome through
 * prompts().
 */
#include "ui/binary_viewer.h"

#include "ui/prompts.h"
#include "utils/safe_file.h"

#include <QClipboard>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLoggingCategory>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
Q_LOGGING_CATEGORY(lc_binary_viewer, "ui.binary_viewer")

constexpr int THUMBNAIL_SIZE = 64;

// Values come from the directory: never let a label interpret them as rich text.
QLabel* plain_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Wraps long values and lets them be copied with the mouse; the text stays plain because the label
// comes from plain_label.
QLabel* selectable_label(const QString& text, QWidget* parent) {
    QLabel* label = plain_label(text, parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* grey_label(const QString& text, QWidget* parent) {
    QLabel* label = plain_label(text, parent);
    label->setStyleSheet(QStringLiteral("color: gray;"));
    return label;
}

// The weight lives in the label's style sheet, so a later setStyleSheet on the same label replaces
// it instead of adding to it.
QLabel* bold_label(const QString& text, QWidget* parent) {
    QLabel* label = plain_label(text, parent);
    label->setStyleSheet(QStringLiteral("font-weight: bold;"));
    return label;
}

// A missing time becomes an empty string, so a form row can still be added with a blank value. The
// time is formatted as it is held; no conversion happens here.
QString utc_text(const std::optional<QDateTime>& time, const QString& format) {
    return time ? time->toString(format) : QString();
}

} // namespace

void save_binary_data(QWidget* parent, const QByteArray& data, const QString& proposed_name,
                      const QString& filter) {
    const QString path =
        prompts().get_save_file(parent, QStringLiteral("Binärdaten speichern"), proposed_name, filter);
    // An empty path ends the save without a message or a log entry.
    if (path.isEmpty())
        return;
    // Declared outside the try block because the log line and the message box after it need the
    // text. Those lines are reached only through the catch, since a successful write returns
    // first.
    QString error;
    try {
        write_file_atomically(path, data, AtomicFile::Access::Shared);
        prompts().information(parent, QStringLiteral("Gespeichert"),
                              QStringLiteral("Datei gespeichert:\n%1").arg(path));
        return;
    } catch (const FileWriteError& e) {
        error = e.message();
    }
    // Both values go into one arg() call, so a "%2" inside the path is kept as text and not
    // replaced by the error.
    qCCritical(lc_binary_viewer).noquote()
        << QStringLiteral("Fehler beim Speichern von %1: %2").arg(path, error);
    prompts().critical(parent, QStringLiteral("Fehler"),
                       QStringLiteral("Fehler beim Speichern:\n%1").arg(error));
}

// --- BinaryPreviewWidget ---

BinaryPreviewWidget::BinaryPreviewWidget(const QString& attribute, const QByteArray& data, QWidget* parent)
    : QFrame(parent), m_attribute(attribute), m_data(data), m_type(preview_binary_type(attribute, data)) {
    setObjectName(QStringLiteral("binary_preview"));
    setFrameShape(QFrame::StyledPanel);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(8);

    // Each branch creates a label named "binary_summary" and gives its part the layout's stretch,
    // which keeps the buttons added afterwards at the far edge. The image and certificate builders
    // also handle values that turn out to be unreadable.
    if (is_image_type(m_type)) {
        _build_image_preview(layout);
    } else if (m_type == BinaryDataType::Certificate) {
        _build_certificate_preview(layout);
    } else if (m_type == BinaryDataType::Pkcs12) {
        auto* icon = plain_label(QStringLiteral("🔐"), this);
        icon->setStyleSheet(QStringLiteral("font-size: 24px;"));
        layout->addWidget(icon);
        auto* column = new QVBoxLayout;
        auto* summary = bold_label(QStringLiteral("PKCS#12-Container"), this);
        summary->setObjectName(QStringLiteral("binary_summary"));
        column->addWidget(summary);
        column->addWidget(grey_label(format_byte_count(m_data.size()), this));
        layout->addLayout(column, 1);
    } else {
        // Takes every remaining type, so a newly added type appears with its size alone until it
        // gets a branch of its own.
        auto* summary =
            plain_label(QStringLiteral("📦 Binärdaten (%1)").arg(format_byte_count(m_data.size())), this);
        summary->setObjectName(QStringLiteral("binary_summary"));
        layout->addWidget(summary, 1);
    }

    auto* buttons = new QVBoxLayout;
    auto* details = new QPushButton(QStringLiteral("🔍"), this);
    details->setObjectName(QStringLiteral("binary_details_button"));
    details->setFixedSize(28, 28);
    details->setToolTip(QStringLiteral("Details anzeigen"));
    connect(details, &QPushButton::clicked, this, &BinaryPreviewWidget::show_details);
    buttons->addWidget(details);
    auto* save = new QPushButton(QStringLiteral("💾"), this);
    save->setObjectName(QStringLiteral("binary_save_button"));
    save->setFixedSize(28, 28);
    save->setToolTip(QStringLiteral("Speichern unter..."));
    connect(save, &QPushButton::clicked, this, &BinaryPreviewWidget::save_to_file);
    buttons->addWidget(save);
    layout->addLayout(buttons);
}

// Decodes the whole value to get both the thumbnail and the pixel size. If decoding fails, only a
// line with the byte count and "ungültig" is added, and no thumbnail.
void BinaryPreviewWidget::_build_image_preview(QHBoxLayout* layout) {
    QImage image;
    if (!image.loadFromData(m_data)) {
        auto* summary =
            plain_label(QStringLiteral("📷 Bild (%1, ungültig)").arg(format_byte_count(m_data.size())), this);
        summary->setObjectName(QStringLiteral("binary_summary"));
        layout->addWidget(summary, 1);
        return;
    }
    auto* thumbnail = new QLabel(this);
    thumbnail->setObjectName(QStringLiteral("binary_thumbnail"));
    // The frame has a fixed size whatever the image's proportions, so the text beside it starts at
    // the same place in each image preview.
    thumbnail->setFixedSize(THUMBNAIL_SIZE + 4, THUMBNAIL_SIZE + 4);
    thumbnail->setAlignment(Qt::AlignCenter);
    thumbnail->setStyleSheet(
        QStringLiteral("border: 1px solid #ccc; border-radius: 4px; padding: 2px; background-color: white;"));
    // Scaling keeps the proportions and also enlarges small images: 640×480 becomes 64×48, 16×16
    // becomes 64×64. scaled() returns a new image, so the summary below still reads the original
    // width and height.
    thumbnail->setPixmap(QPixmap::fromImage(
        image.scaled(THUMBNAIL_SIZE, THUMBNAIL_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    layout->addWidget(thumbnail);

    auto* column = new QVBoxLayout;
    auto* summary =
        bold_label(QStringLiteral("📷 Bild (%1×%2 Pixel)").arg(image.width()).arg(image.height()), this);
    summary->setObjectName(QStringLiteral("binary_summary"));
    column->addWidget(summary);
    column->addWidget(grey_label(format_byte_count(m_data.size()), this));
    layout->addLayout(column, 1);
}

// Adds the heading before parsing, so it appears even when read_certificate fails. In that case
// the byte count stands in for subject and dates.
void BinaryPreviewWidget::_build_certificate_preview(QHBoxLayout* layout) {
    auto* icon = plain_label(QStringLiteral("🔐"), this);
    icon->setStyleSheet(QStringLiteral("font-size: 24px;"));
    layout->addWidget(icon);

    auto* column = new QVBoxLayout;
    auto* summary = bold_label(QStringLiteral("X.509-Zertifikat"), this);
    summary->setObjectName(QStringLiteral("binary_summary"));
    column->addWidget(summary);
    const CertificateResult certificate = read_certificate(m_data);
    if (certificate.info) {
        auto* subject = plain_label(certificate.info->subject_summary, this);
        subject->setObjectName(QStringLiteral("binary_subject"));
        subject->setWordWrap(true);
        subject->setStyleSheet(QStringLiteral("color: gray;")); // readable on light and dark
        column->addWidget(subject);
        // Worked out once against the current time and used for both date lines, so they cannot
        // disagree about the state.
        const CertificateValidity validity =
            certificate_validity(*certificate.info, QDateTime::currentDateTimeUtc());
        // The date is tested as well as the state because it is optional, and dereferencing an
        // empty optional is undefined behaviour.
        if (validity == CertificateValidity::NotYetValid && certificate.info->not_before) {
            auto* from =
                plain_label(QStringLiteral("Gültig ab: %1 – %2")
                                .arg(certificate.info->not_before->toString(QStringLiteral("dd.MM.yyyy")),
                                     certificate_validity_text(validity)),
                            this);
            from->setObjectName(QStringLiteral("binary_valid_from"));
            from->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
            column->addWidget(from);
        }
        // Independent of the block above: a certificate that is not valid yet shows both its start
        // and its end date. Without an end date the line is left out.
        if (certificate.info->not_after) {
            const QString until =
                QStringLiteral("Gültig bis: %1")
                    .arg(certificate.info->not_after->toString(QStringLiteral("dd.MM.yyyy")));
            QLabel* valid = nullptr;
            if (validity == CertificateValidity::Expired) {
                // An expired certificate says so, in red.
                valid =
                    plain_label(until + QStringLiteral(" – ") + certificate_validity_text(validity), this);
                valid->setStyleSheet(QStringLiteral("color: red; font-weight: bold;"));
            } else {
                valid = grey_label(until, this);
            }
            valid->setObjectName(QStringLiteral("binary_valid_until"));
            column->addWidget(valid);
        }
    } else {
        // The parse error goes only to the debug log here; the detail dialog shows it to the user.
        qCDebug(lc_binary_viewer).noquote()
            << QStringLiteral("Fehler beim Parsen des Zertifikats: %1").arg(certificate.error);
        column->addWidget(grey_label(format_byte_count(m_data.size()), this));
    }
    layout->addLayout(column, 1);
}

// The caller owns the dialog although it also has this widget as parent. Destroying it through the
// pointer first removes it from the parent's children, so it is not deleted twice.
std::unique_ptr<BinaryDetailDialog> BinaryPreviewWidget::create_detail_dialog() {
    return std::make_unique<BinaryDetailDialog>(m_attribute, m_data, m_type, this);
}

// The temporary pointer lives until the end of the statement, so the dialog exists while
// run_dialog executes and is destroyed right after it returns. Nothing may keep a reference to it
// beyond that.
void BinaryPreviewWidget::show_details() {
    prompts().run_dialog(*create_detail_dialog());
}

// The proposed name is the attribute name plus the extension for the detected type, with a
// matching filter.
void BinaryPreviewWidget::save_to_file() {
    save_binary_data(this, m_data, m_attribute + binary_file_extension(m_type), binary_file_filter(m_type));
}

// --- BinaryDetailDialog ---

BinaryDetailDialog::BinaryDetailDialog(const QString& attribute, const QByteArray& data, BinaryDataType type,
                                       QWidget* parent)
    : QDialog(parent), m_attribute(attribute), m_data(data), m_type(type) {
    // The dialog holds its own QByteArray, which shares the bytes with the preview until one side
    // changes them, so opening it does not duplicate a large value.
    setObjectName(QStringLiteral("binary_detail_dialog"));
    setWindowTitle(QStringLiteral("Binärdaten: %1").arg(attribute));
    setMinimumSize(500, 400);
    setModal(true);

    auto* layout = new QVBoxLayout(this);

    auto* info_group = new QGroupBox(QStringLiteral("Informationen"), this);
    auto* info = new QFormLayout(info_group);
    info->addRow(QStringLiteral("Attribut:"), plain_label(attribute, info_group));
    auto* size = plain_label(format_byte_count(data.size()), info_group);
    size->setObjectName(QStringLiteral("binary_size"));
    info->addRow(QStringLiteral("Größe:"), size);
    auto* kind = plain_label(binary_type_text(type), info_group);
    kind->setObjectName(QStringLiteral("binary_type"));
    info->addRow(QStringLiteral("Typ:"), kind);
    layout->addWidget(info_group);

    // Exactly one view is built and given the stretch, so it takes the spare height. PKCS#12
    // containers have no view of their own and get the hex dump like other bytes.
    if (is_image_type(type))
        layout->addWidget(_build_image_view(), 1);
    else if (type == BinaryDataType::Certificate)
        layout->addWidget(_build_certificate_view(), 1);
    else
        layout->addWidget(_build_hex_view(), 1);

    auto* buttons = new QHBoxLayout;
    auto* save = new QPushButton(QStringLiteral("💾 Speichern unter..."), this);
    save->setObjectName(QStringLiteral("binary_dialog_save_button"));
    connect(save, &QPushButton::clicked, this, &BinaryDetailDialog::save_to_file);
    buttons->addWidget(save);
    auto* copy = new QPushButton(QStringLiteral("📋 Base64 kopieren"), this);
    copy->setObjectName(QStringLiteral("binary_dialog_copy_button"));
    connect(copy, &QPushButton::clicked, this, &BinaryDetailDialog::copy_base64);
    buttons->addWidget(copy);
    buttons->addStretch();
    auto* close = new QPushButton(QStringLiteral("Schließen"), this);
    close->setObjectName(QStringLiteral("binary_dialog_close_button"));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
}

// Decodes the stored bytes again, since the preview keeps no decoded image. A failure returns a
// red error label in place of the scroll area, so the caller can add the result either way.
QWidget* BinaryDetailDialog::_build_image_view() {
    QImage image;
    if (!image.loadFromData(m_data)) {
        auto* error = plain_label(QStringLiteral("Bild konnte nicht geladen werden"), this);
        error->setObjectName(QStringLiteral("binary_image_error"));
        error->setStyleSheet(QStringLiteral("color: red;"));
        return error;
    }
    // Only shrinks, unlike the thumbnail: 1200×900 becomes 600×450, while 400×300 keeps its size.
    if (image.width() > MAX_IMAGE_SIZE || image.height() > MAX_IMAGE_SIZE)
        image = image.scaled(MAX_IMAGE_SIZE, MAX_IMAGE_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    auto* scroll = new QScrollArea(this);
    // Lets the label grow to fill the viewport; without it the centred alignment would have no
    // effect on a small image.
    scroll->setWidgetResizable(true);
    auto* label = new QLabel(scroll);
    label->setObjectName(QStringLiteral("binary_image"));
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(QPixmap::fromImage(image));
    scroll->setWidget(label);
    return scroll;
}

// Returns the parsed fields as a form, or, when parsing fails, the error text with the hex dump
// below it so that the bytes can still be inspected.
QWidget* BinaryDetailDialog::_build_certificate_view() {
    const CertificateResult certificate = read_certificate(m_data);
    if (!certificate.info) {
        auto* box = new QWidget(this);
        auto* column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        auto* error = selectable_label(
            QStringLiteral("Fehler beim Parsen des Zertifikats:\n%1").arg(certificate.error), box);
        error->setObjectName(QStringLiteral("binary_certificate_error"));
        error->setStyleSheet(QStringLiteral("color: red;"));
        column->addWidget(error);
        column->addWidget(_build_hex_view(), 1);
        return box;
    }
    const CertificateInfo& info = *certificate.info;
    const QString time_format = QStringLiteral("dd.MM.yyyy HH:mm:ss");

    auto* group = new QGroupBox(QStringLiteral("Zertifikat-Details"), this);
    group->setObjectName(QStringLiteral("binary_certificate_details"));
    auto* form = new QFormLayout(group);
    // Returns the value label so that callers can style it afterwards. It captures the local form
    // and group by reference and must not outlive this method.
    auto add_row = [&](const QString& label, const QString& text, const char* name) {
        QLabel* value = selectable_label(text, group);
        value->setObjectName(QString::fromLatin1(name));
        form->addRow(label, value);
        return value;
    };
    add_row(QStringLiteral("Subject:"), info.subject, "certificate_subject");
    add_row(QStringLiteral("Issuer:"), info.issuer, "certificate_issuer");
    const CertificateValidity validity = certificate_validity(info, QDateTime::currentDateTimeUtc());
    const QString red = QStringLiteral("color: red; font-weight: bold;");
    // The row is added even without a date and then has an empty value, whereas the preview drops
    // the line.
    QLabel* not_before = add_row(QStringLiteral("Gültig von:"), utc_text(info.not_before, time_format),
                                 "certificate_not_before");
    QLabel* not_after = add_row(QStringLiteral("Gültig bis:"), utc_text(info.not_after, time_format),
                                "certificate_not_after");
    // An unknown state gets no status row at all. Any other state gets one, in red unless the
    // certificate is valid.
    if (validity != CertificateValidity::Unknown) {
        QLabel* status =
            add_row(QStringLiteral("Status:"), certificate_validity_text(validity), "certificate_validity");
        if (validity != CertificateValidity::Valid)
            status->setStyleSheet(red);
    }
    // Marks the limit that is violated: the end date when expired, the start date when not valid
    // yet.
    if (validity == CertificateValidity::Expired)
        not_after->setStyleSheet(red);
    if (validity == CertificateValidity::NotYetValid)
        not_before->setStyleSheet(red);
    add_row(QStringLiteral("Seriennummer:"), info.serial, "certificate_serial")
        ->setStyleSheet(QStringLiteral("font-family: monospace;"));
    // Computed over the stored bytes of the value, not over the parsed fields.
    add_row(QStringLiteral("SHA-256:"), sha256_summary(m_data), "certificate_sha256")
        ->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 10px;"));
    return group;
}

// The title is fixed text and nothing is cut here: hex_dump receives the whole value. The
// monospace font and the disabled wrapping keep the columns of the dump aligned.
QWidget* BinaryDetailDialog::_build_hex_view() {
    auto* group = new QGroupBox(QStringLiteral("Hex-Dump (erste 512 Bytes)"), this);
    auto* column = new QVBoxLayout(group);
    auto* text = new QPlainTextEdit(group);
    text->setObjectName(QStringLiteral("binary_hex_view"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setStyleSheet(QStringLiteral("font-family: monospace; font-size: 11px;"));
    text->setPlainText(hex_dump(m_data));
    column->addWidget(text);
    return group;
}

// Proposes the bare attribute name without an extension and offers all files, unlike the preview's
// save button.
void BinaryDetailDialog::save_to_file() {
    save_binary_data(this, m_data, m_attribute, QStringLiteral("Alle Dateien (*)"));
}

// Encodes the complete value, not just the part in the hex dump, as one line without breaks: 300
// bytes give 400 characters. Base64 is pure ASCII, so the Latin-1 conversion loses nothing.
void BinaryDetailDialog::copy_base64() {
    QGuiApplication::clipboard()->setText(QString::fromLatin1(m_data.toBase64()));
    prompts().information(this, QStringLiteral("Kopiert"),
                          QStringLiteral("Base64-kodierte Daten in die Zwischenablage kopiert."));
}
