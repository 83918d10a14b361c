#pragma once

#include <QObject>
#include <QString>

#include <qrcodegen.hpp>

// Draws QR codes as SVG text over the qrcodegen library, which picks the
// segment mode, the smallest version and the mask. Holds no state.
class QrCodeGenerator : public QObject {
    Q_OBJECT

public:
    explicit QrCodeGenerator(QObject* parent = nullptr);

    // The SVG document of the QR code of the text, its quiet zone border modules
    // wide; empty when the text does not fit the largest code.
    QString generateSvgQr(const QString& text, unsigned short border, qrcodegen::QrCode::Ecc ecc) const;
    QString toSvgString(const qrcodegen::QrCode& qr, unsigned short border) const;
};
