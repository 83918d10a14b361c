#include "devices/Barrier.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/EnumText.h"
#include "app/Log.h"
#include "app/Utils.h"

#include <QDebug>
#include <QMetaEnum>
#include <QModbusReply>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace manager {

namespace {

const int PollIntervalMsec = 1000;
const int ReconnectDelayMsec = 5000;
const int DefaultPort = 502;
const int DefaultTimeoutMsec = 1000;
const int DefaultRetries = 3;
const int DefaultUnitId = 1;
const int MaxUnitId = 255;
// The client refuses reply time-outs below this.
const int MinTimeoutMsec = 10;

const int CommandRegister = 0;
const int StatusRegister = 1;
const int StatusRegisterCount = 6;
const quint16 CommandDelete = 0;
const quint16 CommandOpen = 1;
const quint16 CommandClose = 2;
const quint16 CommandPriorityOpen = 4;

// Status word bits.
const unsigned ReadyBit = 1u << 0;
const unsigned ErrorPresentBit = 1u << 1;
const unsigned HomingBit = 1u << 2;
const unsigned TemperatureBit = 1u << 4;
const unsigned PriorityBit = 1u << 13;
const unsigned ClosedBit = 1u << 20;
const unsigned ClosingBit = 1u << 21;
const unsigned OpeningBit = 1u << 22;
const unsigned OpenBit = 1u << 23;
const int AngleShift = 24;

// Loop word bits.
const quint16 LoopShortBit = 1u << 12;
const quint16 LoopInactiveBit = 1u << 13;
const quint16 LoopErrorBit = 1u << 15;

const LogTag barrierLog("Barrier");

} // namespace

Barrier::Barrier(Config& config, QObject* parent)
    : QObject(parent)
    , mConfig(config) {
    initTimers();
    initClient();
    connect(&mConfig, &Config::configChanged, this, &Barrier::onConfigChanged);
}

Barrier::~Barrier() {
    // The client goes down after this body, failing its pending replies; none of
    // that may reach this half-destroyed object.
    mPollTimer.stop();
    mReconnectTimer.stop();
    disconnect(&mClient, nullptr, this, nullptr);
    const QList<QModbusReply*> replies = mClient.findChildren<QModbusReply*>();
    for (QModbusReply* reply : replies)
        disconnect(reply, nullptr, this, nullptr);
}

QString Barrier::stateString() const {
    return QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(mState));
}

QString Barrier::stateToStr(State state) {
    return enumText(state);
}

QUrl Barrier::parseUrl(const QString& text) {
    if (text.isEmpty())
        return QUrl();
    const QString withScheme = text.contains(QLatin1String("//")) ? text : QStringLiteral("tcp://") + text;
    return QUrl(withScheme, QUrl::TolerantMode);
}

void Barrier::initTimers() {
    connect(&mPollTimer, &QTimer::timeout, this, &Barrier::readStatus);
    mPollTimer.setInterval(PollIntervalMsec);
    connect(&mReconnectTimer, &QTimer::timeout, &mClient, &QModbusTcpClient::connectDevice);
    mReconnectTimer.setInterval(ReconnectDelayMsec);
    mReconnectTimer.setSingleShot(true);
}

void Barrier::initClient() {
    if (mClient.state() == QModbusDevice::ConnectedState || mClient.state() == QModbusDevice::ConnectingState)
        mClient.disconnectDevice();
    // After the disconnection: its state change would otherwise arm a reconnect
    // with the old settings.
    mPollTimer.stop();
    mReconnectTimer.stop();

    const QUrl url = parseUrl(mConfig.get(QStringLiteral("barrier/url")).toString());
    if (!url.isValid() || url.host().isEmpty()) {
        barrierLog.critical() << "ERROR: Cannot init : url is invalid";
        setState(Error, QStringLiteral("Disconnected"));
        // A connection attempt still being torn down must not arm a reconnect to
        // the old address when it ends.
        disconnect(&mClient, nullptr, this, nullptr);
        return;
    }

    const int timeout = settingInt(QStringLiteral("barrier/timeout"), DefaultTimeoutMsec, MinTimeoutMsec);
    const int retries = settingInt(QStringLiteral("barrier/retries"), DefaultRetries, 0);
    barrierLog.info() << QStringLiteral("Initializing client : address=%1, timeout=%2 msec, retries=%3")
                             .arg(Utils::loggable(Config::printable(QString(), url.toDisplayString())))
                             .arg(timeout)
                             .arg(retries);

    disconnect(&mClient, nullptr, this, nullptr);
    connect(&mClient, &QModbusClient::stateChanged, this, &Barrier::onClientStateChanged);
    connect(&mClient, &QModbusClient::errorOccurred, this, &Barrier::onClientErrorOccured);

    mClient.setConnectionParameter(QModbusDevice::NetworkAddressParameter, url.host());
    mClient.setConnectionParameter(QModbusDevice::NetworkPortParameter, url.port(DefaultPort));
    mClient.setTimeout(timeout);
    mClient.setNumberOfRetries(retries);
    mClient.connectDevice();
}

// A setting that is no whole number at or above the minimum (a hand-edited file)
// is reported and replaced by its default rather than handed to the client.
int Barrier::settingInt(const QString& key, int fallback, int minimum) const {
    const QVariant value = mConfig.get(key);
    bool ok = false;
    const int number = value.toInt(&ok);
    if (ok && number >= minimum)
        return number;
    barrierLog.critical() << "ERROR: Invalid " << key << " : '" << Utils::loggable(value.toString())
                          << "', using " << fallback;
    return fallback;
}

int Barrier::unitId() {
    const QVariant value = mConfig.get(QStringLiteral("barrier/unitId"));
    bool ok = false;
    const int unit = value.toInt(&ok);
    if (ok && unit >= 0 && unit <= MaxUnitId)
        return unit;
    // Read at every request: report a bad value once, not at every poll.
    if (value.toString() != mReportedUnitId) {
        mReportedUnitId = value.toString();
        barrierLog.critical() << "ERROR: Invalid barrier/unitId : '" << Utils::loggable(mReportedUnitId)
                              << "', using " << DefaultUnitId;
    }
    return DefaultUnitId;
}

QString Barrier::address() const {
    return QStringLiteral("tcp://%1:%2")
        .arg(mClient.connectionParameter(QModbusDevice::NetworkAddressParameter).toString())
        .arg(mClient.connectionParameter(QModbusDevice::NetworkPortParameter).toInt());
}

void Barrier::onConfigChanged(const QVariantMap& changes) {
    if (!Config::contains(changes, QStringLiteral("barrier\\/.+")))
        return;
    barrierLog.warning() << "WARN: Configuration changed. Applying.";
    initClient();
}

void Barrier::onClientStateChanged(QModbusDevice::State state) {
    switch (state) {
    case QModbusDevice::UnconnectedState:
        barrierLog.info() << "Disconnected from : " << Utils::loggable(address());
        mLoopsCurrent = false;
        setStatusRead(false);
        setState(Error, QStringLiteral("Disconnected"));
        mPollTimer.stop();
        mReconnectTimer.start();
        break;
    case QModbusDevice::ConnectingState:
        barrierLog.info() << "Connecting to : " << Utils::loggable(address());
        mPollTimer.stop();
        mReconnectTimer.stop();
        break;
    case QModbusDevice::ConnectedState:
        barrierLog.info() << "Connected to : " << Utils::loggable(address());
        ++mConnections;
        // Not Ready yet: a controller that takes the connection may answer
        // nothing. The first status word read over it says Ready (see readStatus).
        forgetWords();
        mReconnectTimer.stop();
        // The boom's position is read at once: until then nobody knows whether it stands open.
        readStatus();
        break;
    case QModbusDevice::ClosingState:
        barrierLog.info() << "Disconnecting from : " << Utils::loggable(address());
        mPollTimer.stop();
        mReconnectTimer.stop();
        break;
    }
}

void Barrier::onClientErrorOccured(QModbusDevice::Error) {
    barrierLog.critical() << "ERROR: " << Utils::loggable(mClient.errorString());
}

// A new link: the controller's words must be decoded anew once the first one
// resets the state to Ready, or an error it still reports would stay hidden
// behind an unchanged word.
void Barrier::forgetWords() {
    mLoopsCurrent = false;
    mStatusKnown = false;
    mLoopAKnown = false;
    mLoopBKnown = false;
    setStatusRead(false);
}

void Barrier::setStatusRead(bool read) {
    if (assignIfChanged(mStatusRead, read))
        emit statusReadChanged();
}

Deferred<QModbusDataUnit> Barrier::sendReadRequest(const QModbusDataUnit& unit) {
    Deferred<QModbusDataUnit> result;
    if (mClient.state() != QModbusDevice::ConnectedState) {
        barrierLog.critical() << "ERROR: Not connected";
        result.resolve(QModbusDataUnit());
        return result;
    }
    QModbusReply* reply = mClient.sendReadRequest(unit, unitId());
    if (!reply) {
        barrierLog.critical() << "ERROR: Read failed : unable to send";
        result.resolve(QModbusDataUnit());
        return result;
    }
    limitReply(reply, [result]() {
        barrierLog.critical() << "ERROR: Read failed : no reply in time";
        result.resolve(QModbusDataUnit());
    });
    auto finished = [this, reply, result]() {
        reply->deleteLater();
        const QModbusDevice::Error error = reply->error();
        if (error == QModbusDevice::NoError) {
            result.resolve(reply->result());
            return;
        }
        barrierLog.critical() << "ERROR: Read failed : " << Utils::loggable(reply->errorString());
        // The controller stopped answering or the line broke: start over.
        if (error == QModbusDevice::TimeoutError || error == QModbusDevice::ConnectionError)
            mClient.disconnectDevice();
        result.resolve(QModbusDataUnit());
    };
    onFirstFinish(reply, finished);
    return result;
}

Deferred<QModbusDataUnit> Barrier::sendWriteRequest(const QModbusDataUnit& unit) {
    Deferred<QModbusDataUnit> result;
    if (mClient.state() != QModbusDevice::ConnectedState) {
        barrierLog.critical() << "ERROR: Not connected";
        result.reject(QModbusDataUnit());
        return result;
    }
    // A command is never sent twice by the link: a copy that reaches the
    // controller after a late answer could open the boom once the passage is
    // over. The caller decides whether to send it again. The client takes the
    // retries with each request; reads keep the configured ones.
    const int retries = mClient.numberOfRetries();
    mClient.setNumberOfRetries(0);
    QModbusReply* reply = mClient.sendWriteRequest(unit, unitId());
    mClient.setNumberOfRetries(retries);
    if (!reply) {
        barrierLog.critical() << "ERROR: Write failed : unable to send";
        result.reject(QModbusDataUnit());
        return result;
    }
    ++mCommandsSent;
    limitReply(reply, [result]() {
        barrierLog.critical() << "ERROR: Write failed : no reply in time";
        result.reject(QModbusDataUnit());
    });
    auto finished = [reply, result]() {
        reply->deleteLater();
        if (reply->error() == QModbusDevice::NoError) {
            result.resolve(reply->result());
            return;
        }
        barrierLog.critical() << "ERROR: Write failed : " << Utils::loggable(reply->errorString());
        result.reject(QModbusDataUnit());
    };
    onFirstFinish(reply, finished);
    return result;
}

// The client keeps a reply's transaction until the reply is gone, and finishes
// the reply again for each further answer under its id read before then: the
// answers to a request and to its resent copy, read together after a stall
// (the answer time-out and the answer at once), or a controller that answers
// twice. The request is the first answer's; later ones must not settle it again.
void Barrier::onFirstFinish(QModbusReply* reply, const std::function<void()>& finished) {
    if (reply->isFinished()) {
        finished();
        return;
    }
    connect(reply, &QModbusReply::finished, this, [this, reply, finished]() {
        disconnect(reply, &QModbusReply::finished, this, nullptr);
        finished();
    });
}

// The client stops its own reply timer as soon as it holds a whole reply header,
// then waits without end for the bytes that header announces. A header with a
// length of 0, or one pieced together from replies cut short to retried
// requests, would hold the request, and with it the polling, forever. The link's
// own limit lies one time-out beyond the client's last retry (5 s with the
// default 1000 ms and 3 retries), so the client's time-out reports first
// whenever it works.
void Barrier::limitReply(QModbusReply* reply, const std::function<void()>& abandon) {
    // A child of the reply: it goes with the reply.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, this, [this, reply, abandon]() {
        if (reply->isFinished())
            return;
        // The client fails the reply when the connection goes down, or may still
        // finish it late; that must neither settle the request twice nor drop the
        // next connection.
        disconnect(reply, nullptr, this, nullptr);
        connect(reply, &QModbusReply::finished, reply, &QObject::deleteLater);
        abandon();
        mClient.disconnectDevice();
    });
    limit->start(replyLimitMsec());
}

int Barrier::replyLimitMsec() const {
    const qint64 attempts = static_cast<qint64>(mClient.numberOfRetries()) + 1;
    const qint64 limit = (attempts + 1) * mClient.timeout();
    return static_cast<int>(std::min<qint64>(limit, std::numeric_limits<int>::max()));
}

unsigned Barrier::readWords(const QModbusDataUnit& unit, unsigned index, unsigned count) {
    if (count == 0 || unit.valueCount() < index + count)
        return 0;
    if (count == 1)
        return unit.value(static_cast<int>(index));
    return (static_cast<unsigned>(unit.value(static_cast<int>(index))) << 16) |
           unit.value(static_cast<int>(index + 1));
}

void Barrier::readStatus() {
    mPollTimer.stop();
    const quint64 request = ++mStatusRequests;
    sendReadRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, StatusRegister, StatusRegisterCount))
        .done([this, request](const QModbusDataUnit& unit) {
            if (unit.isValid() && unit.valueCount() == StatusRegisterCount) {
                mWordRequest = request;
                const bool wasUp = boomUp();
                const unsigned word = readWords(unit, 0, 2);
                // The status word's signals come before this read's loop words are
                // decoded: what is decided on them must not take the last read's loops.
                mLoopsCurrent = false;
                // The first word over this link: the controller answers, and the
                // word decides from there whether it is Ready.
                if (!mStatusRead)
                    setState(Ready, QString());
                const bool wasOpen = mIsOpen;
                setStatus(word);
                // A boom read rising or coming down, but never read fully open
                // between two polls, has come down all the same: whoever waits
                // for it to close is told.
                if (wasUp && !wasOpen && (word & ClosedBit))
                    emit barrierClosed();
                setLoopA(static_cast<quint16>(readWords(unit, 4, 1)));
                setLoopB(static_cast<quint16>(readWords(unit, 5, 1)));
                mLoopsCurrent = true;
                ++mStatusReads;
                if (!(word & ClosedBit))
                    mLastUpRead = mStatusReads;
                if (boomUp() != wasUp)
                    emit boomUpChanged();
                setStatusRead(true);
                emit statusWordRead();
            } else if (unit.isValid()) {
                // Missing registers would decode as zeros: a free loop, a closed boom.
                barrierLog.critical() << "ERROR: Read failed : " << unit.valueCount() << " of "
                                      << StatusRegisterCount << " registers in the reply";
            }
            if (!unit.isValid() || unit.valueCount() != StatusRegisterCount)
                mLoopsCurrent = false;
            if (!mPollTimer.isActive() && mClient.state() == QModbusDevice::ConnectedState)
                mPollTimer.start();
        });
}

void Barrier::setState(State state, const QString& reason) {
    if (state == mState && reason == mReason)
        return;
    barrierLog.info() << QStringLiteral("State changed : (%1) %2 %3")
                             .arg(static_cast<int>(state))
                             .arg(stateToStr(state))
                             .arg(reason.isEmpty()
                                      ? QString()
                                      : QStringLiteral("(reason=") + reason + QStringLiteral(")"));
    mState = state;
    mReason = reason;
    emit stateChanged();
}

void Barrier::setStatus(unsigned word) {
    if (mStatusKnown && word == mStatus)
        return;
    mStatus = word;
    mStatusKnown = true;

    if (word & ErrorPresentBit)
        setState(Error, QStringLiteral("Error present"));
    if (word & HomingBit)
        setState(Error, QStringLiteral("Homing not performed"));
    if (word & TemperatureBit)
        setState(Error, QStringLiteral("Control temperature exceeded"));

    setIsPriority(word & PriorityBit);

    if (word & ClosedBit)
        setIsOpen(false);
    else if (word & OpenBit)
        setIsOpen(true);

    const unsigned angle = word >> AngleShift;
    if (word & ClosingBit) {
        setState(Busy, QStringLiteral("Closing"));
        barrierLog.info() << QStringLiteral("Boom is closing : %1 degrees").arg(angle);
    } else if (word & OpeningBit) {
        setState(Busy, QStringLiteral("Opening"));
        barrierLog.info() << QStringLiteral("Boom is opening : %1 degrees").arg(angle);
    } else if (word & ReadyBit) {
        setState(Ready, QString());
    }
}

void Barrier::setLoopA(quint16 word) {
    setLoop(QStringLiteral("A"), word, mLoopA, mLoopAKnown, &Barrier::loopAChanged);
}

void Barrier::setLoopB(quint16 word) {
    setLoop(QStringLiteral("B"), word, mLoopB, mLoopBKnown, &Barrier::loopBChanged);
}

void Barrier::setLoop(const QString& name, quint16 word, quint16& stored, bool& known,
                      void (Barrier::*changed)()) {
    if (known && word == stored)
        return;
    known = true;
    // An unchanged word read after a reconnection is only evaluated again.
    if (word != stored) {
        barrierLog.info() << "Loop " << name << " changed : " << QString::number(word, 16);
        const bool vehicleChanged = (word & 1) != (stored & 1);
        stored = word;
        if (vehicleChanged)
            emit(this->*changed)();
    }

    if (word & LoopInactiveBit) {
        barrierLog.warning() << "WARN: Loop " << name << " is inactive";
        return;
    }
    if (word & LoopShortBit)
        setState(Error, QStringLiteral("Loop %1 short-circuit").arg(name));
    if (word & LoopErrorBit)
        setState(Error, QStringLiteral("Loop %1 error").arg(name));
}

bool Barrier::boomUp() const {
    return mStatusReads > 0 && !(mStatus & ClosedBit);
}

bool Barrier::boomClosing() const {
    return mStatusRead && (mStatus & ClosingBit) && !(mStatus & ClosedBit);
}

unsigned Barrier::boomAngle() const {
    return mStatus >> AngleShift;
}

QString Barrier::loopDoubt() const {
    if (!mLoopsCurrent || mClient.state() != QModbusDevice::ConnectedState)
        return QStringLiteral("loop words not read");
    const auto fault = [](const char* name, quint16 word) {
        if (word & LoopInactiveBit)
            return QStringLiteral("Loop %1 inactive").arg(QLatin1String(name));
        if (word & LoopShortBit)
            return QStringLiteral("Loop %1 short-circuit").arg(QLatin1String(name));
        if (word & LoopErrorBit)
            return QStringLiteral("Loop %1 error").arg(QLatin1String(name));
        return QString();
    };
    const QString a = fault("A", mLoopA);
    return a.isEmpty() ? fault("B", mLoopB) : a;
}

void Barrier::setIsOpen(bool open) {
    if (!assignIfChanged(mIsOpen, open))
        return;
    mLastChange = QDateTime::currentDateTime();
    emit isOpenChanged();
    if (open)
        emit barrierOpened();
    else
        emit barrierClosed();
}

void Barrier::setIsPriority(bool priority) {
    if (!assignIfChanged(mIsPriority, priority))
        return;
    if (priority)
        barrierLog.warning() << "WARN: Detected priority open/close";
    else
        barrierLog.warning() << "WARN: Priority open/close cleared";
    emit isPriorityChanged();
}

Deferred<> Barrier::writeCommand(quint16 command) {
    Deferred<> result;
    sendWriteRequest(
        QModbusDataUnit(QModbusDataUnit::HoldingRegisters, CommandRegister, QVector<quint16>{command}))
        .fail([result](const QModbusDataUnit&) { result.reject(); })
        .done([result](const QModbusDataUnit&) { result.resolve(); });
    return result;
}

// isOpen stays as it is; the next status word read decides it, also when it
// equals the last one: a boom that opened and closed between two polls leaves
// the word as it was.
Deferred<> Barrier::closeBarrier() {
    Deferred<> closed = writeCommand(CommandClose);
    closed.done(this, [this]() { mStatusKnown = false; });
    return closed;
}

Deferred<> Barrier::deleteCommand() {
    return writeCommand(CommandDelete);
}

Deferred<> Barrier::open(bool priority) {
    Deferred<> result;
    writeCommand(priority ? CommandPriorityOpen : CommandOpen)
        .fail([result]() { result.reject(); })
        .done([this, result]() {
            // Taken is not done: the controller may not move the boom at all.
            // Its words read from here on say where the boom is, the next one
            // decoded even when it equals the last.
            mStatusKnown = false;
            result.resolve();
        });
    return result;
}

Deferred<> Barrier::close() {
    if (!mIsPriority)
        return closeBarrier();
    // The controller holds a priority command until it is deleted; a close
    // written over it would be ignored.
    Deferred<> result;
    deleteCommand().fail([result]() { result.reject(); }).done([this, result]() {
        closeBarrier().fail([result]() { result.reject(); }).done([result]() { result.resolve(); });
    });
    return result;
}

} // namespace manager
