#include "app/FaultyFileBackup.h"

#include <QFile>
#include <QFileInfo>

namespace {

QString copyName(const QString& fileName, int number) {
    const QString first = fileName + QStringLiteral(".bad");
    return number == 1 ? first : first + QStringLiteral(".%1").arg(number);
}

bool holds(const QString& copy, const QByteArray& content) {
    QFile file(copy);
    if (file.size() != content.size() || !file.open(QIODevice::ReadOnly))
        return false;
    return file.readAll() == content;
}

} // namespace

bool FaultyFileBackup::keep(const QString& fileName, QString* copy) {
    *copy = copyName(fileName, 1);
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    for (int number = 2; QFileInfo::exists(*copy) || QFileInfo(*copy).isSymLink(); ++number) {
        if (holds(*copy, content))
            return true;
        *copy = copyName(fileName, number);
    }
    return QFile::copy(fileName, *copy);
}
