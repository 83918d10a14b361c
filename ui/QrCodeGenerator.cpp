#include "ui/QrCodeGenerator.h"

#include "app/Log.h"

#include <QStringList>

namespace {

const LogTag qrCodeGeneratorLog("QrCodeGenerator");

} // namespace

QrCodeGenerator::QrCodeGenerator(QObject* parent)
    : QObject(parent) {}

QString QrCodeGenerator::generateSvgQr(const QString& text, unsigned short border,
                                       qrcodegen::QrCode::Ecc ecc) const {
    const QByteArray utf8 = text.toUtf8();
    try {
        return toSvgString(qrcodegen::QrCode::encodeText(utf8.constData(), ecc), border);
    } catch (const qrcodegen::data_too_long& error) {
        // The texts come partly from files on the device: an overlong one must
        // cost the picture, not the program.
        qrCodeGeneratorLog.critical() << "ERROR: Text too long for a QR code : " << utf8.size() << " bytes";
        return QString();
    }
}

QString QrCodeGenerator::toSvgString(const qrcodegen::QrCode& qr, unsigned short border) const {
    const int size = qr.getSize();
    const int side = size + 2 * border;
    // One unit square per dark module: the picture scales without blur and
    // needs no renderer beyond a path.
    QStringList modules;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if (qr.getModule(x, y))
                modules.append(QStringLiteral("M%1,%2h1v1h-1z").arg(x + border).arg(y + border));
        }
    }
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                          "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                          "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"
                          "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" viewBox=\"0 0 %1 %1\" "
                          "stroke=\"none\">"
                          "<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>"
                          "<path d=\"%2\" fill=\"#000000\"/>"
                          "</svg>")
        // One pass: the module list holds no markers to fill.
        .arg(QString::number(side), modules.join(QLatin1Char(' ')));
}
