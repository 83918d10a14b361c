#pragma once

#include "app/Log.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

// Writes refused connections, and connections closed to make room for others,
// to the log without letting a peer that keeps knocking fill it: an address's
// first refusal (or closing) is written at once, and the ones after it are
// counted and written as one line with their count, at most once per interval
// for as long as they go on. Refusals and closings are counted apart.
class RefusalLog : public QObject {
    Q_OBJECT

public:
    static constexpr int Interval = 10000;
    // Addresses counted one by one; beyond them, the others are counted
    // together, so that what is kept does not grow with the addresses a peer
    // can take.
    static constexpr int MaxAddresses = 64;

    explicit RefusalLog(const LogTag& tag, QObject* parent = nullptr);

    // Applies to addresses refused afterwards.
    void setInterval(int msec);

    // A connection from peer is refused for reason; address is the one its
    // connections count under.
    void refused(const QString& peer, const QString& address, const QString& reason);
    // A connection from peer, already taken, is closed to make room for another.
    void closed(const QString& peer, const QString& address, const QString& reason);

private:
    struct Refusals {
        int count = 0;
        QString reason;
        // When the last line about them was written, or the first refusal
        // counted when there was none.
        qint64 sinceMsec = 0;
        qint64 dueMsec = 0;
    };

    // The refusals, or the closings, of every address.
    struct Tally {
        explicit Tally(const QString& verb)
            : verb(verb) {}
        // "Refused", "Closed": how the line with the count begins.
        const QString verb;
        QHash<QString, Refusals> addresses;
        Refusals others;
    };

    void note(Tally& tally, const QString& peer, const QString& address, const QString& reason);
    void count(Refusals& refusals, const QString& reason);
    void flush();
    void flushTally(Tally& tally, qint64 nowMsec);
    void schedule();
    // Writes what was counted since the last line; false when nothing was.
    bool write(Refusals& refusals, const QString& verb, const QString& what, qint64 nowMsec);

    const LogTag mTag;
    int mInterval = Interval;
    Tally mRefused{QStringLiteral("Refused")};
    Tally mClosed{QStringLiteral("Closed")};
    QTimer mTimer;
    QElapsedTimer mClock;
};
