/*
 * Puts a static handler in Qt's message chain and answers queries from what it recorded. Qt takes
 * a plain function pointer, so the record and the previous handler are statics shared by the whole
 * class, not members. Keep one capture alive at a time: a second would store this same handler as
 * its own previous one.
 */
#pragma once

// Records every message logged while it lives, with its type, and passes it on
// to the previous handler (the test's output), debug lines shortened.

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class LogCapture {
public:
    LogCapture() {
        entries().clear();
        previous() = qInstallMessageHandler(&LogCapture::handler);
    }
    // A null previous handler makes Qt return to its default one.
    ~LogCapture() { qInstallMessageHandler(previous()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void clear() { entries().clear(); }

    QStringList lines() const {
        QStringList all;
        for (const auto& entry : entries())
            all.append(entry.second);
        return all;
    }
    QStringList lines(QtMsgType type) const {
        QStringList matching;
        for (const auto& entry : entries())
            if (entry.first == type)
                matching.append(entry.second);
        return matching;
    }
    // Counts entries equal to the whole line; a part of one does not match.
    int count(const QString& line) const { return lines().count(line); }
    int count(QtMsgType type, const QString& line) const { return lines(type).count(line); }
    bool contains(QtMsgType type, const QString& line) const { return lines(type).contains(line); }
    // Lines holding the text anywhere.
    QStringList containing(const QString& text) const { return lines().filter(text); }

private:
    static QList<QPair<QtMsgType, QString>>& entries() {
        static QList<QPair<QtMsgType, QString>> captured;
        return captured;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        // Recorded in full before forwarding, so queries never see the shortened text.
        entries().append(qMakePair(type, message));
        if (!previous())
            return;
        // A debug message of 300 characters passes unchanged; one of 301 goes on as its first 300
        // plus the marker.
        if (type == QtDebugMsg && message.size() > 300)
            previous()(type, context, message.left(300) + QStringLiteral(" [...]"));
        else
            previous()(type, context, message);
    }
};
