#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtTest>

// Texts a peer may choose to forge a log line of its own or to fill the log,
// and the check that the log holds neither: one table for every door a peer's
// text comes through.
namespace PeerTexts {

// The line a forging text tries to write.
inline const char* forgedTag() {
    return "[Forged]";
}

inline void addRows() {
    QTest::addColumn<QString>("text");
    const QString forged = QStringLiteral("%1 ERROR: injected").arg(forgedTag());
    QTest::newRow("line feed") << "2.0\n" + forged;
    QTest::newRow("carriage return") << "2.0\r" + forged;
    QTest::newRow("terminal escape") << "2.0\x1b[2K\r" + forged;
    QTest::newRow("line separator") << "2.0" + QString(QChar(0x2028)) + forged;
    // Long, yet within one MQTT message with room for the rest of a request.
    QTest::newRow("900 KiB") << QString(900 * 1024, QLatin1Char('v'));
}

// Empty when no line starts with the forged tag and all lines together stay
// far below the text's size; what is wrong otherwise.
inline QString forgedOrFlooded(const QStringList& lines) {
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n\\x{85}\\x{2028}\\x{2029}]"));
    qint64 total = 0;
    for (const QString& line : lines) {
        total += line.size();
        for (const QString& piece : line.split(breaks)) {
            if (piece.startsWith(QLatin1String(forgedTag())))
                return QStringLiteral("forged line: ") + line.left(200);
        }
    }
    constexpr qint64 MostLogged = 64 * 1024;
    if (total > MostLogged)
        return QStringLiteral("%1 characters logged").arg(total);
    return QString();
}

// A password in payloads that are not read (not JSON, or JSON of another
// shape than asked for), written as a peer's JSON may write it: its address's
// slashes or at sign escaped, where a mask that looks for "://" and "@" in the
// text finds no address.
inline const char* unreadSecret() {
    return "Pw-s3cr3t";
}

inline void addUnreadSecretRows() {
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("escaped slashes, cut short")
        << QByteArray(R"({"url":"http:\/\/gate:Pw-s3cr3t@10.0.0.9/")");
    QTest::newRow("escaped at sign, cut short")
        << QByteArray(R"({"url":"http://gate:Pw-s3cr3t\u0040cam.local/")");
    QTest::newRow("a text, not an object") << QByteArray(R"("http:\/\/gate:Pw-s3cr3t\u0040cam.local/")");
    QTest::newRow("an array, not an object")
        << QByteArray(R"([{"url":"http:\/\/gate:Pw-s3cr3t@cam/"},{"password":"Pw-s3cr3t"}])");
}

} // namespace PeerTexts
