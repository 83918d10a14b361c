#include "app/FaultyFileBackup.h"

#include <QFile>
#include <QFileInfo>

namespace {

bool holds(const QString& copy, const QByteArray& content) {
    QFile file(copy);
    if (file.size() != content.size() || !file.open(QIODevice::ReadOnly))
        return false;
    return file.readAll() == content;
}

} // namespace

bool FaultyFileBackup::keep(const QString& fileName, QString* copy) {
    const QString suffix = QStringLiteral(".bad");
    *copy = fileName + suffix;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    bool held = false;
    *copy = freeName(fileName, suffix, [&content, &held](const QString& earlier) {
        held = holds(earlier, content);
        return held;
    });
    return held || QFile::copy(fileName, *copy);
}

QString FaultyFileBackup::freeName(const QString& fileName, const QString& suffix,
                                   const std::function<bool(const QString& earlier)>& enough) {
    QString name = fileName + suffix;
    for (int number = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++number) {
        if (enough && enough(name))
            break;
        name = fileName + suffix + QStringLiteral(".%1").arg(number);
    }
    return name;
}
