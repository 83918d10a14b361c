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

signals:
    void sessionStarted();
    void sessionFinished(bool result);

protected:
    void openSession();
    void closeSession(bool result);
    void resetSession();
    void sendTransaction(Backend::Transaction::Type type);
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

    QTimer mResetTimer;
    Passage mClosed;
};
