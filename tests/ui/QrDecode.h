#pragma once

// Reading a QR code back the way a phone would: zbarimg (zbar-tools) on a picture.

#include "common/Timeouts.h"

#include <QImage>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// What zbarimg reads from the picture; empty when it reads nothing.
inline QString decodeQr(const QImage& image) {
    QTemporaryDir dir;
    const QString path = dir.filePath("qr.png");
    if (!image.save(path))
        return QString();
    QProcess zbar;
    // Binary: the bytes as coded, not re-read in a guessed character set.
    zbar.start("zbarimg", {"--raw", "-q", "-Sbinary", path});
    if (!zbar.waitForFinished(Timeouts::Round) || zbar.exitCode() != 0)
        return QString();
    QString text = QString::fromUtf8(zbar.readAllStandardOutput());
    if (text.endsWith('\n'))
        text.chop(1);
    return text;
}
