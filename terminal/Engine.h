#pragma once

#include "backend/Transaction.h"
#include "terminal/Session.h"

#include <QObject>
#include <QString>
#include <QTimer>

class Terminal;
class Zone;

namespace Backend {
class ESB;
}

// Base of the passage engines: drives the terminal's one session through a
// passage and turns the passage into a transaction for the card back office.
// Every timer and pending step of an engine is bound to it, so releasing the
// engine ends them; stop() ends them too.
class Engine : public QObject {
    Q_OBJECT

public:
    // Where a step started: its result counts only while the session is still
    // in the same passage and the same state.
    struct Passage {
        QString uuid;
        Session::State state = Session::Stopped;
    };

    Engine(Terminal* terminal, QObject* parent = nullptr);

    Session* session() const { return mSession; }

    virtual void start() = 0;
    virtual void stop() = 0;

    // After a closed passage: 2000 ms after a success, 5000 ms after a failure.
    static constexpr int SuccessResetMsec = 2000;
    static constexpr int FailureResetMsec = 5000;
    static constexpr int RetryMsec = 1000;
    // The pause before a failed exit passage offers its card back.
    static constexpr int ReturnDelayMsec = 1000;

    // The waits a passage is made to take. Tests and benchmarks that run
    // thousands of passages shorten them; the program keeps these values.
    struct Delays {
        int successResetMsec = SuccessResetMsec;
        int failureResetMsec = FailureResetMsec;
        // Between attempts of a card preparation and of the barrier command.
        int retryMsec = RetryMsec;
        int returnDelayMsec = ReturnDelayMsec;
    };

    void setDelays(const Delays& delays) { mDelays = delays; }
    const Delays& delays() const { return mDelays; }

signals:
    void sessionStarted();
    void sessionFinished(bool result);

protected:
    void openSession();
    void closeSession(bool result);
    void resetSession();
    void sendTransaction(Backend::Transaction::Type type);
    // The Idle action runs a turn after Idle is set, and a truck, a button or a
    // card may start the next passage in between: whatever starts it resets the
    // session first, and the Idle action then leaves the running passage alone.
    void markResetPending() { mResetPending = true; }
    void resetIfPending();
    // Cancels the return to Idle of a closed passage.
    void cancelReset();

    // Enabled and occupied: the next truck waits.
    bool zoneOccupied() const;

    Passage passage() const;
    bool isCurrent(const Passage& passage) const;

    Terminal* mTerminal;
    Session* mSession;
    Backend::ESB* mEsb;
    Zone* mZone;

private:
    void onResetTimeout();

    Delays mDelays;
    bool mResetPending = false;
    QTimer mResetTimer;
    Passage mClosed;
};
