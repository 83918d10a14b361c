#pragma once

// A settings file that another process rewrites, read as it is at each read.
//
// QSettings keeps what it read of a file, for every QSettings of the process,
// for as long as the file's size and modification time stay as they were; and
// it takes them after reading the content. A rewrite renamed in between leaves
// the old content standing for the new file: sync() and a new QSettings alike
// go on giving the old values. Each read here takes a copy of the file under a
// name never read before, so QSettings reads the copy whole.

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>

class SettingsFile {
public:
    explicit SettingsFile(const QString& path)
        : mPath(path) {}

    // An invalid value when the file cannot be read, as for a key it lacks.
    QVariant value(const QString& key) const {
        const QString copy = mCopies.filePath(QStringLiteral("%1.conf").arg(++mReads));
        if (!mCopies.isValid() || !QFile::copy(mPath, copy))
            return QVariant();
        const QVariant found = QSettings(copy, QSettings::IniFormat).value(key);
        QFile::remove(copy);
        return found;
    }

private:
    QString mPath;
    QTemporaryDir mCopies;
    mutable int mReads = 0;
};
