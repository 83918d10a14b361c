#pragma once

#include "deferred/deferreddata.h"

#include <QDateTime>
#include <QModbusDataUnit>
#include <QModbusTcpClient>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <functional>

class Config;

namespace manager {

// The barrier controller of the lane, over Modbus TCP. Holding register 0 takes
// the commands; registers 1 to 6 hold the status word (1 and 2), two ignored
// registers and the loop A and loop B words. The status is polled 1000 ms after
// each answer while connected; a dropped connection is retried every 5000 ms.
// The client repeats an unanswered status read as configured, never a command:
// its caller decides whether to send it again.
// A request still unsettled one reply time-out after the client's own time-out
// and retries counts as a lost connection.
class Barrier : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString stateString READ stateString NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool isPriority READ isPriority NOTIFY isPriorityChanged)
    Q_PROPERTY(bool loopA READ loopA NOTIFY loopAChanged)
    Q_PROPERTY(bool loopB READ loopB NOTIFY loopBChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY isOpenChanged)

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3 };
    Q_ENUM(State)

    Barrier(Config& config, QObject* parent = nullptr);
    ~Barrier() override;

    // Resolved once the controller took the command. Taken is not done: isOpen
    // and boomUp follow the status words read after it, the next one decoded
    // even when it equals the last.
    Deferred<> open(bool priority);
    // In priority mode the active command is deleted first. isOpen follows the
    // next status word read, whether or not it changed.
    Deferred<> close();

    bool active() const { return mState == Busy || mState == Ready; }

    QString manufacturer() const { return QStringLiteral("Magnetic"); }
    QString model() const { return QStringLiteral("MGC(MicroDrive)"); }
    State state() const { return mState; }
    QString stateString() const;
    QString reason() const { return mReason; }
    bool isOpen() const { return mIsOpen; }
    // Whether the last status word read lacks the closed bit: the boom stands
    // open, moves, or is somewhere the controller does not say. Only a word
    // with the closed bit says the boom is down; before any word, false.
    bool boomUp() const;
    // Open as last read, or not reported down by the last word read: nothing
    // may pass under it.
    bool notDown() const { return mIsOpen || boomUp(); }
    // Whether the last status word read over the link that is up now says the
    // boom is coming down, and the angle in degrees that word gives.
    bool boomClosing() const;
    unsigned boomAngle() const;
    // The number (see statusReads) of the last status word read without the
    // closed bit; 0 when none was.
    quint64 lastUpRead() const { return mLastUpRead; }
    // Links made to the controller so far: a different count means the link
    // dropped in between, and the controller may have acted unseen meanwhile.
    quint64 connections() const { return mConnections; }
    // Commands that left for the controller. One refused before it was sent
    // (no link) is not counted: the controller never saw it.
    quint64 commandsSent() const { return mCommandsSent; }
    // Whether a status word came over the link that is up now: before it,
    // isOpen is only what an earlier link left.
    bool statusRead() const { return mStatusRead; }
    // Status words read so far: one read after a command tells what the
    // controller did with it (the read under way when it was sent may not).
    quint64 statusReads() const { return mStatusReads; }
    // Status reads asked for so far, and which of them gave the word held now:
    // a word asked for before a moment may be older than what was seen then.
    quint64 statusRequests() const { return mStatusRequests; }
    quint64 statusWordRequest() const { return mWordRequest; }
    bool isPriority() const { return mIsPriority; }
    bool loopA() const { return mLoopA & 1; }
    bool loopB() const { return mLoopB & 1; }
    // Why loopA and loopB cannot vouch for a free lane: words not read in the
    // last poll of a live link, or a loop that reports itself inactive,
    // short-circuited or in error. Empty when both readings can be trusted.
    QString loopDoubt() const;
    QDateTime lastChange() const { return mLastChange; }

    // How long a dropped connection waits before the next attempt; shorter only
    // in tests.
    void setReconnectDelay(int msec) { mReconnectTimer.setInterval(msec); }
    // How long after each answer the status is read again; shorter only in tests.
    void setPollInterval(int msec) { mPollTimer.setInterval(msec); }

    static QString stateToStr(State state);
    // The controller address of a "barrier/url" text; invalid when there is none.
    static QUrl parseUrl(const QString& text);

signals:
    void manufacturerChanged();
    void modelChanged();
    void stateChanged();
    void isOpenChanged();
    void isPriorityChanged();
    void loopAChanged();
    void loopBChanged();
    void barrierOpened();
    void barrierClosed();
    void statusReadChanged();
    void boomUpChanged();
    // Every status word read, once its signals above went out.
    void statusWordRead();

private:
    Deferred<> closeBarrier();
    Deferred<> deleteCommand();
    Deferred<> writeCommand(quint16 command);
    // A read is always resolved, with an invalid unit on failure; a write is
    // rejected on failure.
    Deferred<QModbusDataUnit> sendReadRequest(const QModbusDataUnit& unit);
    Deferred<QModbusDataUnit> sendWriteRequest(const QModbusDataUnit& unit);
    // Runs finished at the reply's first finish only.
    void onFirstFinish(QModbusReply* reply, const std::function<void()>& finished);
    // Runs abandon and drops the connection if the reply is still open when the
    // link's own limit expires; the reply can no longer reach this object then.
    void limitReply(QModbusReply* reply, const std::function<void()>& abandon);
    int replyLimitMsec() const;
    void readStatus();
    static unsigned readWords(const QModbusDataUnit& unit, unsigned index, unsigned count);

    void initTimers();
    void initClient();
    int unitId();
    int settingInt(const QString& key, int fallback, int minimum) const;
    QString address() const;
    void forgetWords();
    void setStatusRead(bool read);

    void setState(State state, const QString& reason);
    void setStatus(unsigned word);
    void setLoopA(quint16 word);
    void setLoopB(quint16 word);
    void setLoop(const QString& name, quint16 word, quint16& stored, bool& known, void (Barrier::*changed)());
    void setIsOpen(bool open);
    void setIsPriority(bool priority);

    void onConfigChanged(const QVariantMap& changes);
    void onClientStateChanged(QModbusDevice::State state);
    void onClientErrorOccured(QModbusDevice::Error error);

    Config& mConfig;
    State mState = Init;
    QString mReason;
    bool mIsOpen = false;
    bool mIsPriority = false;
    unsigned mStatus = 0;
    quint16 mLoopA = 0;
    quint16 mLoopB = 0;
    // Whether the stored words still describe the controller. After every
    // (re)connection the next words are decoded even when they look the same,
    // because the state was reset meanwhile.
    bool mStatusKnown = false;
    bool mStatusRead = false;
    quint64 mStatusReads = 0;
    quint64 mStatusRequests = 0;
    quint64 mWordRequest = 0;
    quint64 mLastUpRead = 0;
    quint64 mConnections = 0;
    quint64 mCommandsSent = 0;
    bool mLoopAKnown = true;
    bool mLoopBKnown = true;
    // Both loop words came with the last poll of the link that is up now.
    bool mLoopsCurrent = false;
    QDateTime mLastChange;
    QString mReportedUnitId;
    QModbusTcpClient mClient;
    QTimer mPollTimer;
    QTimer mReconnectTimer;
};

} // namespace manager
