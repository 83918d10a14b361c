#include "devices/MIOBoard.h"

#include "app/Log.h"
#include "app/SystemCommand.h"
#include "app/Utils.h"

#include <QMutexLocker>

#include <algorithm>
#include <cstdint>
#include <dlfcn.h>
#include <utility>

namespace manager {

namespace {

const char* const LibraryFile = "libSUSI-4.00.so.1";
const int PinCount = 8;
const int PollIntervalMsec = 100;
const int ProcessWaitMsec = 1000;
const int BoardStringLength = 1000;
const unsigned ModelString = 1;
const unsigned FirmwareString = 7;

const LogTag mioBoardLog("MIOBoard");

} // namespace

// The board maker's library, loaded by its file name at run time so that the
// maker's own copy is used where it is installed. Only the calls this link makes
// are declared here. When the library or one of its calls is missing, the call
// answers with a failure status like any other failed call.
class SusiLibrary {
public:
    static constexpr uint32_t Missing = 0xFFFFFFFF;

    SusiLibrary() {
        mHandle = dlopen(LibraryFile, RTLD_NOW | RTLD_LOCAL);
        if (!mHandle) {
            mioBoardLog.critical() << "ERROR: Cannot load " << LibraryFile << " : " << dlerror();
            return;
        }
        resolve(mInitialize, "SusiLibInitialize");
        resolve(mBoardGetString, "SusiBoardGetStringA");
        resolve(mGetDirection, "SusiGPIOGetDirection");
        resolve(mSetDirection, "SusiGPIOSetDirection");
        resolve(mGetLevel, "SusiGPIOGetLevel");
        resolve(mSetLevel, "SusiGPIOSetLevel");
    }

    ~SusiLibrary() {
        if (mHandle)
            dlclose(mHandle);
    }

    SusiLibrary(const SusiLibrary&) = delete;
    SusiLibrary& operator=(const SusiLibrary&) = delete;

    uint32_t initialize() { return mInitialize ? mInitialize() : Missing; }
    uint32_t boardGetString(uint32_t id, char* buffer, uint32_t* length) {
        return mBoardGetString ? mBoardGetString(id, buffer, length) : Missing;
    }
    uint32_t getDirection(uint32_t pin, uint32_t* direction) {
        return mGetDirection ? mGetDirection(pin, 0, direction) : Missing;
    }
    uint32_t setDirection(uint32_t pin, uint32_t direction) {
        return mSetDirection ? mSetDirection(pin, 0, direction) : Missing;
    }
    uint32_t getLevel(uint32_t pin, uint32_t* level) {
        return mGetLevel ? mGetLevel(pin, 0, level) : Missing;
    }
    uint32_t setLevel(uint32_t pin, uint32_t level) { return mSetLevel ? mSetLevel(pin, 0, level) : Missing; }

private:
    template <typename Function>
    void resolve(Function& function, const char* name) {
        function = reinterpret_cast<Function>(dlsym(mHandle, name));
        if (!function)
            mioBoardLog.critical() << "ERROR: " << LibraryFile << " has no " << name;
    }

    void* mHandle = nullptr;
    uint32_t (*mInitialize)() = nullptr;
    uint32_t (*mBoardGetString)(uint32_t id, char* buffer, uint32_t* length) = nullptr;
    uint32_t (*mGetDirection)(uint32_t id, uint32_t bitmask, uint32_t* direction) = nullptr;
    uint32_t (*mSetDirection)(uint32_t id, uint32_t bitmask, uint32_t direction) = nullptr;
    uint32_t (*mGetLevel)(uint32_t id, uint32_t bitmask, uint32_t* level) = nullptr;
    uint32_t (*mSetLevel)(uint32_t id, uint32_t bitmask, uint32_t level) = nullptr;
};

MIOBoard::MIOBoard(QObject* parent)
    : QObject(parent)
    , mSusi(std::make_unique<SusiLibrary>()) {
    const uint32_t status = mSusi->initialize();
    if (status != 0)
        mioBoardLog.critical() << "ERROR: Failed to initialize Susi4 library, code " << status;
    else
        mioBoardLog.debug() << "SUSI library initialized";

    mManufacturer = QStringLiteral("Advantech");
    mModel = boardString(ModelString);
    mFirmware = boardString(FirmwareString);

    for (int pin = 0; pin < PinCount; ++pin)
        mGpios.append(GPIOMonitor{pin, 0, 1, false});

    // The poll's timer lives and dies on the poll thread.
    auto* poll = new QTimer;
    mPoll = poll;
    poll->setInterval(PollIntervalMsec);
    poll->moveToThread(&mPollThread);
    connect(poll, &QTimer::timeout, poll, [this]() { onGpiosMonitor(); });
    connect(&mPollThread, &QThread::started, poll, qOverload<>(&QTimer::start));
    connect(
        &mPollThread, &QThread::finished, poll, [poll]() { delete poll; }, Qt::DirectConnection);
    mPollThread.setObjectName(QStringLiteral("gpio-poll"));
    mPollThread.start();
}

void MIOBoard::setPollIntervalMsec(int msec) {
    // The timer belongs to the poll thread, which lets it go only when it ends.
    QTimer* poll = mPoll;
    QMetaObject::invokeMethod(
        poll, [poll, msec]() { poll->setInterval(std::max(1, msec)); }, Qt::QueuedConnection);
}

MIOBoard::~MIOBoard() {
    mPollThread.quit();
    mPollThread.wait();
}

QString MIOBoard::boardString(unsigned id) {
    QByteArray buffer(BoardStringLength, '\0');
    uint32_t length = BoardStringLength;
    mSusi->boardGetString(id, buffer.data(), &length);
    // The library promises a terminated text; the last byte is ours either way.
    buffer[BoardStringLength - 1] = '\0';
    return QString::fromUtf8(buffer.constData());
}

bool MIOBoard::validPin(int pin) const {
    if (pin >= 0 && pin < mGpios.size())
        return true;
    mioBoardLog.critical() << "ERROR: Invalid GPIO-" << pin;
    return false;
}

// On the poll thread: the changes are announced, and logged, on the main thread,
// in the order they were read. Readability goes with them: a good read makes the
// pin readable only together with its level, so that no reader there sees a pin
// readable while the level it would read is still the old one, and a failed read
// makes it unreadable in its turn, so that a reader's view holds within a step.
void MIOBoard::onGpiosMonitor() {
    struct Change {
        int pin;
        int from;
        int to;
        bool changed;
        quint64 failures;
    };
    QList<Change> changes;
    QList<int> lost;
    {
        QMutexLocker locked(&mLock);
        for (GPIOMonitor& gpio : mGpios) {
            if (gpio.direction == 0)
                continue;
            uint32_t level = 0;
            if (mSusi->getLevel(static_cast<uint32_t>(gpio.pin), &level) != 0) {
                ++gpio.failures;
                if (gpio.polled)
                    lost.append(gpio.pin);
                gpio.polled = false;
                continue;
            }
            const int state = static_cast<int>(level);
            const bool changed = state != gpio.level;
            if (!changed && gpio.polled)
                continue;
            changes.append({gpio.pin, gpio.level, state, changed, gpio.failures});
            gpio.level = state;
            gpio.polled = true;
        }
    }
    for (const int pin : qAsConst(lost))
        QMetaObject::invokeMethod(
            this, [this, pin]() { lose(pin); }, Qt::QueuedConnection);
    for (const Change& change : qAsConst(changes)) {
        QMetaObject::invokeMethod(
            this,
            [this, change]() {
                deliver(change.pin, change.from, change.to, change.changed, change.failures);
            },
            Qt::QueuedConnection);
    }
}

void MIOBoard::lose(int pin) {
    bool lost = false;
    {
        QMutexLocker locked(&mLock);
        lost = std::exchange(mGpios[pin].readable, false);
    }
    if (lost)
        emit gpioReadableChanged(pin, false);
}

void MIOBoard::deliver(int pin, int from, int to, bool changed, quint64 failures) {
    bool regained = false;
    {
        QMutexLocker locked(&mLock);
        GPIOMonitor& gpio = mGpios[pin];
        gpio.delivered = to;
        // A read that failed after this one leaves the pin unreadable.
        if (gpio.failures == failures && !gpio.readable) {
            gpio.readable = true;
            regained = true;
        }
    }
    if (changed) {
        mioBoardLog.info() << "GPIO-" << pin << " state change from " << from << " to " << to;
        emit gpioStateChanged(pin, to);
    }
    if (regained)
        emit gpioReadableChanged(pin, true);
}

int MIOBoard::gpioDir(int pin) {
    QMutexLocker locked(&mLock);
    uint32_t direction = 0;
    const uint32_t status = mSusi->getDirection(static_cast<uint32_t>(pin), &direction);
    if (status != 0) {
        mioBoardLog.critical() << "ERROR: Failed to get mode for GPIO-" << pin << ", SUSI_STATUS code"
                               << status;
        return -1;
    }
    mioBoardLog.debug() << "Got direction-" << direction << " for GPIO-" << pin;
    return static_cast<int>(direction);
}

bool MIOBoard::gpioReadable(int pin) const {
    QMutexLocker locked(&mLock);
    return pin >= 0 && pin < mGpios.size() && mGpios.at(pin).readable;
}

int MIOBoard::gpioLevel(int pin) const {
    QMutexLocker locked(&mLock);
    return pin >= 0 && pin < mGpios.size() ? mGpios.at(pin).delivered : -1;
}

quint64 MIOBoard::gpioFailures(int pin) const {
    QMutexLocker locked(&mLock);
    return pin >= 0 && pin < mGpios.size() ? mGpios.at(pin).failures : 0;
}

int MIOBoard::gpioState(int pin) {
    QMutexLocker locked(&mLock);
    uint32_t level = 0;
    const uint32_t status = mSusi->getLevel(static_cast<uint32_t>(pin), &level);
    if (pin >= 0 && pin < mGpios.size() && status != 0) {
        ++mGpios[pin].failures;
        mGpios[pin].readable = false;
    }
    if (status != 0) {
        mioBoardLog.critical() << "ERROR: Failed to get state for GPIO-" << pin << ", SUSI_STATUS code"
                               << status;
        return -1;
    }
    mioBoardLog.debug() << "Got state-" << level << " for GPIO-" << pin;
    return static_cast<int>(level);
}

void MIOBoard::setGpioDir(int pin, int dir) {
    if (!validPin(pin))
        return;
    QMutexLocker locked(&mLock);
    uint32_t current = 0;
    uint32_t status = mSusi->getDirection(static_cast<uint32_t>(pin), &current);
    if (status != 0) {
        mioBoardLog.critical() << "ERROR: Failed to get mode for GPIO-" << pin << ", SUSI_STATUS code"
                               << status;
        return;
    }
    GPIOMonitor& gpio = mGpios[pin];
    if (static_cast<int>(current) == dir) {
        mioBoardLog.info() << "GPIO-" << pin << " already set to direction " << dir;
        gpio.direction = dir;
        return;
    }
    // A pin the library refused to turn is left out of the poll: it is not what
    // the caller asked for, and reporting success would hide a dead button.
    status = mSusi->setDirection(static_cast<uint32_t>(pin), dir != 0 ? 1 : 0);
    if (status != 0) {
        mioBoardLog.critical() << "ERROR: Failed to set GPIO-" << pin << " to direction " << dir
                               << ", SUSI_STATUS code" << status;
        return;
    }
    emit gpioDirChanged(pin, dir);
    gpio.direction = dir;
    mioBoardLog.info() << "Succesfully set GPIO-" << pin << " to direction " << dir;
}

void MIOBoard::setGpioState(int pin, int state) {
    if (!validPin(pin))
        return;
    QMutexLocker locked(&mLock);
    uint32_t current = 0;
    uint32_t status = mSusi->getLevel(static_cast<uint32_t>(pin), &current);
    if (status != 0) {
        mioBoardLog.critical() << "ERROR: Failed to get state for GPIO-" << pin << ", SUSI_STATUS code"
                               << status;
        return;
    }
    GPIOMonitor& gpio = mGpios[pin];
    if (static_cast<int>(current) == state) {
        mioBoardLog.info() << "GPIO-" << pin << " already has state " << state;
        gpio.level = state;
        return;
    }
    status = mSusi->setLevel(static_cast<uint32_t>(pin), static_cast<uint32_t>(state));
    if (status != 0) {
        mioBoardLog.critical() << "ERROR: Failed to set state for GPIO-" << pin << ", SUSI_STATUS code"
                               << status;
        return;
    }
    emit gpioStateChanged(pin, state);
    gpio.level = state;
    mioBoardLog.info() << "Succesfully set GPIO-" << pin << " to state " << state;
}

int MIOBoard::displayBrightness() {
    refreshBrightness();
    return mBrightness;
}

void MIOBoard::refreshBrightness() {
    if (mBrightnessAsked)
        return;
    mBrightnessAsked = true;
    brightnessXrandr().done(this, [this](int percent) {
        mBrightnessAsked = false;
        if (percent == mBrightness)
            return;
        mBrightness = percent;
        emit displayBrightnessChanged();
    });
}

Deferred<int> MIOBoard::brightnessXrandr() {
    Deferred<int> percent;
    // The pipeline ends well when nothing matches: an output with nothing plugged
    // in is told by the empty answer below, not by grep's exit code.
    SystemCommand::start(
        QStringLiteral("/bin/sh -c 'xrandr --verbose | grep -A 10 HDMI-1 | grep Brightness; true'"),
        ProcessWaitMsec, mioBoardLog, this)
        .done(this,
              [percent](const QString& output) {
                  const QString text = output.trimmed();
                  if (text.isEmpty()) {
                      mioBoardLog.critical()
                          << "ERROR: xrandr query returned empty result. Is HDMI-1 connected?";
                      percent.resolve(-1);
                      return;
                  }
                  const QStringList parts = text.split(QLatin1Char(':'));
                  if (parts.size() < 2) {
                      mioBoardLog.critical()
                          << "ERROR: Failed to parse xrandr response: " << Utils::loggable(text);
                      percent.resolve(-1);
                      return;
                  }
                  const float factor = parts.at(1).trimmed().toFloat();
                  percent.resolve(static_cast<int>(factor * 100.0f));
              })
        .fail(this, [percent](const QString&) { percent.resolve(-1); });
    return percent;
}

void MIOBoard::setDisplayBrightness(int percent) {
    // The slider offers 0 to 100; anything else would drive the display outside
    // its range (or dark with a negative factor).
    const int bounded = std::clamp(percent, 0, 100);
    if (bounded != percent) {
        mioBoardLog.warning() << "WARN: Brightness " << percent << " is outside 0-100, using " << bounded;
        percent = bounded;
    }
    mBrightnessWanted = percent;
    if (!mBrightnessSetting)
        applyBrightness();
}

// A slider moved fast asks many settings: they are applied in turn, so the last
// one asked is the one the display keeps.
void MIOBoard::applyBrightness() {
    const int percent = std::exchange(mBrightnessWanted, -1);
    if (percent < 0)
        return;
    mBrightnessSetting = true;
    const auto next = [this]() {
        mBrightnessSetting = false;
        applyBrightness();
    };
    brightnessXrandr().done(this, [this, percent, next](int current) {
        if (current < 0) {
            mioBoardLog.critical() << "ERROR: Failed to find Brightness value in xrandr output";
            next();
            return;
        }
        if (current == percent) {
            mioBoardLog.info() << "Display brightness already set to: " << percent;
            next();
            return;
        }
        const float factor = static_cast<float>(percent) / 100.0f;
        SystemCommand::start(QStringLiteral("xrandr --output HDMI-1 --brightness ") +
                                 QString::number(factor, 'f', 2),
                             ProcessWaitMsec, mioBoardLog, this)
            .done(this,
                  [this, percent, next](const QString&) {
                      mBrightness = percent;
                      emit displayBrightnessChanged();
                      mioBoardLog.info() << "Succesfully changed brighness to: " << percent;
                      next();
                  })
            .fail(this, [percent, next](const QString& exitCode) {
                // A tool that could not start, crashed or ran out of time has no exit code of its own.
                mioBoardLog.critical() << "ERROR: Failed to set brightness to: " << percent
                                       << " code: " << (exitCode.isNull() ? QStringLiteral("-1") : exitCode);
                next();
            });
    });
}

} // namespace manager
