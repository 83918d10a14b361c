#pragma once

#include "app/Log.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QVector>
#include <QtGlobal>

#include <memory>
#include <vector>

// Writes what happens to a peer's connections (refused, closed to make room for
// others, taken, a request dropped or from an address nobody expects) to the
// log without letting a peer that keeps knocking fill it: an address's first
// one is written at once, and the ones after it are counted and written as one
// line with their count, at most once per interval for as long as they go on.
// Each kind is counted apart.
class RefusalLog : public QObject {
    Q_OBJECT

public:
    static constexpr int Interval = 10000;
    // Addresses counted one by one, per kind; beyond them, the others are
    // counted together, so that what is kept does not grow with the addresses a
    // peer can take.
    static constexpr int MaxAddresses = 64;

    explicit RefusalLog(const LogTag& tag, QObject* parent = nullptr);

    // Applies to addresses noted afterwards.
    void setInterval(int msec);

    // Reasons named apart on a count line; the ones beyond are counted
    // together.
    static constexpr int MaxReasons = 4;

    // A kind of its own, counted like the others: its first line for an
    // address is `first`, the peer and the reason in brackets when there is one;
    // the count line reads "<verb> N more <things> from : <address> in T msec",
    // after "WARN: " for a warning, with the reason in brackets, or with each
    // reason and how many it counts ("(3 for <reason>; 1 for <reason>)") when
    // they differ. Only warnings and lines below are meant.
    int addKind(QtMsgType level, const QString& first, const QString& verb, const QString& things);
    // One of the kind from peer; address is the one it counts under.
    void note(int kind, const QString& peer, const QString& address, const QString& reason = QString());

    // A connection from peer is refused for reason.
    void refused(const QString& peer, const QString& address, const QString& reason);
    // A connection from peer, already taken, is closed to make room for another.
    void closed(const QString& peer, const QString& address, const QString& reason);

private:
    struct Counted {
        int count = 0;
        // Each reason with how many it counts, in the order they came; how
        // many came with a reason beyond them.
        QVector<QPair<QString, int>> reasons;
        int otherReasons = 0;
        // When the last line about them was written, or the first one counted
        // when there was none.
        qint64 sinceMsec = 0;
        qint64 dueMsec = 0;
    };

    // What one kind counted, by address.
    struct Tally {
        QtMsgType level;
        QString first;
        // "Refused", "Closed": how the line with the count begins.
        QString verb;
        // "connections", "requests".
        QString things;
        QHash<QString, Counted> addresses;
        Counted others;
    };

    void count(Counted& counted, const QString& reason);
    static QString reasonsText(const Counted& counted);
    void flush();
    void flushTally(Tally& tally, qint64 nowMsec);
    void schedule();
    // Writes what was counted since the last line; false when nothing was.
    bool write(const Tally& tally, Counted& counted, const QString& what, qint64 nowMsec);
    QDebug line(QtMsgType level) const;

    const LogTag mTag;
    int mInterval = Interval;
    std::vector<std::unique_ptr<Tally>> mTallies;
    int mRefused = 0;
    int mClosed = 0;
    QTimer mTimer;
    QElapsedTimer mClock;
};
