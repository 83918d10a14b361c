#pragma once

// The stand-in GPIO library's files in a fresh temporary directory, named to the
// library through GATE_GPIO_DIR for as long as the object lives.

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

class GpioFiles {
public:
    GpioFiles() { qputenv("GATE_GPIO_DIR", mDir.path().toUtf8()); }
    ~GpioFiles() { qunsetenv("GATE_GPIO_DIR"); }
    GpioFiles(const GpioFiles&) = delete;
    GpioFiles& operator=(const GpioFiles&) = delete;

    bool isValid() const { return mDir.isValid(); }
    QString path() const { return mDir.path(); }

    void setLevel(int pin, int level) { write(pin, QStringLiteral("level"), QByteArray::number(level)); }
    void setDirection(int pin, int direction) {
        write(pin, QStringLiteral("direction"), QByteArray::number(direction));
    }
    // The library calls that fail for the pin: get-direction, set-direction, get-level, set-level.
    void fail(int pin, const QStringList& calls) {
        write(pin, QStringLiteral("fail"), calls.join('\n').toUtf8());
    }
    void setBoardString(int id, const QByteArray& text) {
        QDir(mDir.path()).mkpath(QStringLiteral("board"));
        writeFile(mDir.filePath(QStringLiteral("board/%1").arg(id)), text);
    }

    QByteArray read(int pin, const QString& name) const {
        QFile file(mDir.filePath(QStringLiteral("gpio%1/%2").arg(pin).arg(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
    }

private:
    void write(int pin, const QString& name, const QByteArray& content) {
        const QString dir = QStringLiteral("gpio%1").arg(pin);
        QDir(mDir.path()).mkpath(dir);
        writeFile(mDir.filePath(dir + QLatin1Char('/') + name), content);
    }
    // Replaced whole: the board's poll thread reads the files at any moment.
    static void writeFile(const QString& path, const QByteArray& content) {
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(content + '\n') == content.size() + 1)
            file.commit();
    }

    QTemporaryDir mDir;
};
