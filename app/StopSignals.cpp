/*
 * Turns process signals into stopRequested by passing each number as one byte through a socket
 * pair, from onSignal to onReadable. The constructor claims the process-wide writeEnd and sets up
 * the notifier before it installs handlers, so a signal arriving at once already has somewhere to
 * go. The destructor undoes this in reverse: handlers, writeEnd, then sockets.
 */
#include "app/StopSignals.h"

#include "app/Log.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const LogTag stopSignalsLog("StopSignals");

// Started under nohup, the program is meant to outlive its terminal.
bool keptIgnored(int signal, const struct sigaction& earlier) {
    return signal == SIGHUP && earlier.sa_handler == SIG_IGN;
}

// The one thing a signal handler may reach: where it writes. A handler is
// process-wide, so this is too.
std::atomic<int> writeEnd{-1};

void onSignal(int signal) {
    // write may change errno, and the interrupted code may be about to read its own.
    const int saved = errno;
    const int fd = writeEnd.load();
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        // A full pipe already holds a request to stop: nothing is lost.
        [[maybe_unused]] const ssize_t written = ::write(fd, &number, 1);
    }
    errno = saved;
}

} // namespace

StopSignals::StopSignals(QObject* parent)
    : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mSockets) != 0) {
        stopSignalsLog.critical() << "ERROR: Stop signals not handled : no socket pair : " << strerror(errno);
        return;
    }
    ::fcntl(mSockets[0], F_SETFL, O_NONBLOCK);
    ::fcntl(mSockets[1], F_SETFL, O_NONBLOCK);
    // The swap succeeds only while writeEnd is -1, so a second instance leaves the first one's
    // descriptor alone and returns with mNotifier still null.
    int expected = -1;
    if (!writeEnd.compare_exchange_strong(expected, mSockets[0])) {
        stopSignalsLog.critical() << "ERROR: Stop signals already handled elsewhere";
        return;
    }
    mNotifier = new QSocketNotifier(mSockets[1], QSocketNotifier::Read, this);
    connect(mNotifier, &QSocketNotifier::activated, this, &StopSignals::onReadable);
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Any handler that fails below clears this again; a SIGHUP left ignored does not.
    mInstalled = true;
    for (std::size_t i = 0; i < std::size(Handled); ++i) {
        const int signal = Handled[i];
        struct sigaction& earlier = mEarlier[i];
        if (::sigaction(signal, nullptr, &earlier) == 0 && keptIgnored(signal, earlier)) {
            stopSignalsLog.info() << "Signal " << signal << " left ignored, as the program was started";
            continue;
        }
        if (::sigaction(signal, &action, &earlier) != 0) {
            stopSignalsLog.critical() << "ERROR: Signal " << signal << " not handled : " << strerror(errno);
            mInstalled = false;
            continue;
        }
        mTaken[i] = true;
    }
}

StopSignals::~StopSignals() {
    // mNotifier is set only in the instance that claimed writeEnd; another one must not reset it.
    if (mNotifier) {
        for (std::size_t i = 0; i < std::size(Handled); ++i) {
            if (mTaken[i])
                ::sigaction(Handled[i], &mEarlier[i], nullptr);
        }
        writeEnd.store(-1);
    }
    for (int fd : mSockets) {
        if (fd >= 0)
            ::close(fd);
    }
}

void StopSignals::onReadable() {
    unsigned char number = 0;
    // The socket does not block, so the loop ends once it is drained. SIGTERM then SIGINT waiting
    // together give stopRequested(15), then stopRequested(2).
    while (::read(mSockets[1], &number, 1) == 1) {
        stopSignalsLog.warning() << "WARN: Signal " << int(number) << " received : stopping";
        emit stopRequested(int(number));
    }
}
