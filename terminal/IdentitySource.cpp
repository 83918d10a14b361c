#include "terminal/IdentitySource.h"

#include "app/Log.h"
#include "app/Utils.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

namespace IdentitySource {

namespace {

// Its lines are the terminal's own.
const LogTag identitySourceLog("Terminal");

bool isPrintable(const QString& value) {
    for (const QChar character : value) {
        // Bytes that are no UTF-8 read as the replacement character.
        if (!character.isPrint() || character == QChar::ReplacementCharacter)
            return false;
    }
    return true;
}

} // namespace

// The watcher complains about a path it has already, and a reload adds the same file again.
void watch(QFileSystemWatcher& watcher, const QString& path) {
    if (watcher.files().contains(path) || watcher.directories().contains(path))
        return;
    // A folder that does not exist either cannot be watched: the value will not follow its file.
    if (!QFileInfo::exists(path) || !watcher.addPath(path))
        identitySourceLog.critical() << "ERROR: Could not watch path : " << Utils::loggable(path);
}

bool isPath(const QString& text) {
    return text.contains(QLatin1Char('/')) || text.contains(QLatin1Char('.')) || QFileInfo::exists(text);
}

QString load(const QString& text, QFileSystemWatcher& watcher) {
    if (!isPath(text))
        return text;

    const QFileInfo info(text);
    if (!info.exists()) {
        identitySourceLog.critical() << "ERROR: File does not exist : " << Utils::loggable(text);
        const QString folder = info.absolutePath();
        identitySourceLog.info() << "Watching path for file creation : " << Utils::loggable(folder);
        watch(watcher, folder);
        return QString();
    }
    // Opening a FIFO waits for a writer, and a device may never end: only
    // regular files are read.
    if (!info.isFile()) {
        identitySourceLog.critical() << "ERROR: Not a regular file : " << Utils::loggable(text);
        return QString();
    }

    QFile file(text);
    if (!file.open(QIODevice::ReadOnly)) {
        identitySourceLog.critical() << "ERROR: Could not open file : " << Utils::loggable(text);
        return QString();
    }
    QByteArray content = file.read(MaxFileBytes + 1);
    file.close();
    // Followed whatever it holds, so that a corrected file is taken.
    watch(watcher, text);
    const bool tooLong = content.size() > MaxFileBytes;
    // Written by C programs, which may leave their terminating zero in the file.
    const int zero = content.indexOf('\0');
    if (zero >= 0)
        content.truncate(zero);

    const QString value = QString::fromUtf8(content).trimmed();
    if (tooLong || value.size() > MaxValueLength || !isPrintable(value)) {
        identitySourceLog.critical() << "ERROR: Identity file must hold one line of at most "
                                     << MaxValueLength << " printable characters : " << Utils::loggable(text);
        return QString();
    }
    return value;
}

bool isNewFile(const QString& text, const QDateTime& now) {
    const QFileInfo info(text);
    if (!info.exists())
        return false;
    // Not every file system keeps a creation time; the last change of the
    // file's metadata is the closest it has, and at worst a file is read once more.
    QDateTime created = info.birthTime();
    if (!created.isValid())
        created = info.metadataChangeTime();
    return created.isValid() && created.msecsTo(now) < CreatedWithinMsec;
}

} // namespace IdentitySource
