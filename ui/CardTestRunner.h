#pragma once

#include "cards/CardIssuer.h"
#include "cards/Tag.h"
#include "deferred/deferreddata.h"
#include "ui/Test.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class Engine;
class Terminal;

// Runs one card test at a time: cycles of one card-issuer sequence while the
// terminal is paused, progress after each cycle, one result at the end, and the
// terminal resumed a moment later. The first cycle waits until the paused
// engine has seen a driver's card it still holds out of the machine's path
// (back to its truck, or into the box with its record), and the test fails
// with the engine's reason when that card cannot be kept. Its events (a cycle
// due, the card path's change, a sequence's end, the dispenser's disposal
// report or its absence) may arrive in any order; one state says what each of
// them means now.
class CardTestRunner : public QObject {
    Q_OBJECT

public:
    enum class State {
        // No test runs (the terminal may still be waiting for its resume).
        Idle,
        // The next cycle starts when its delay has passed.
        Scheduled,
        // The next cycle starts once the paused engine's card path is clear, and
        // the dispenser reads it clear or its sensors have had their time.
        WaitingForPath,
        // A card-issuer sequence runs; a dispense cycle has not heard of its card's disposal yet.
        Cycling,
        // A dispense sequence runs, and the dispenser already reported its card in the box.
        CyclingDisposed,
        // A dispense sequence succeeded; the next cycle waits for its disposal report.
        WaitingForDisposal,
    };

    // How long a dispense cycle waits, after its sequence succeeded, for the
    // dispenser to report its card in the box before the test fails with "Timeout".
    static constexpr int DisposalTimeoutMsec = 30000;

    explicit CardTestRunner(Terminal& terminal, QObject* parent = nullptr);
    ~CardTestRunner() override;

    void setDisposalTimeout(int msec) { mDisposalTimeoutMsec = msec; }

    // The stored record: the running test, or the last one.
    const Test& test() const { return mTest; }
    State state() const { return mState; }

    Deferred<Test> performTest(const QString& name, int numberOfCards, const QString& id);
    bool cancelTest();

signals:
    void testStarted(Test test);
    void testProgress(Test test);
    void testFinished(Test test);

private:
    enum class Mode { Dispense, AcceptEject, AcceptDispose };
    enum class Event {
        CycleDue,
        PathChanged,
        PathSettled,
        CycleSucceeded,
        CycleFailed,
        DisposalReported,
        DisposalLost
    };
    using Result = manager::CardIssuer::Result;

    // The one place that decides what an event of the current wait does in the current state.
    void dispatch(quint64 serial, Event event, const Result& step = Result());
    // Whether news of that wait still belongs to the running test.
    bool isCurrent(quint64 serial) const { return serial == mSerial && mState != State::Idle; }

    Deferred<Test> refuse(const QString& name, int numberOfCards, const QString& id, const QString& error);
    void schedule(int delayMsec);
    // Starts the cycle once no card of a driver is left for the engine to clear
    // from the machine's path; fails the test when that card could not be kept.
    void startWhenPathClear();
    void awaitPath(const Engine& engine, const QString& clearing);
    void releasePathWait();
    void startCycle();
    void performDispenseTest();
    void performAcceptEjectTest();
    void performAcceptDisposeTest();
    // Reports the sequence's end to dispatch as the cycle that began it.
    void follow(const Deferred<Result>& step);
    // The cycle's card counted and its progress told.
    void takeCycle(const Result& step);
    // takeCycle, then the decision on what follows it.
    void advance(const Result& step);
    void dispenseSucceeded(const Result& step);
    // Waits for the dispenser's report that the card of the running cycle is in the box,
    // in place of any earlier wait; timeoutMsec <= 0: until the wait is replaced or ended.
    void awaitDisposal(int timeoutMsec);
    // Ends the wait for a report, if any: its handlers and its connection go with it.
    void releaseDisposalWait();
    void failCycle(const Result& step);
    void failReportLost();
    void scheduleNext(int delayMsec);
    void notifyTestStarted();
    void notifyTestProgress();
    void notifyTestFinished();
    // Logs, signals and resolves a finished record.
    void finish(const Test& test);

    Terminal& mTerminal;
    Test mTest;
    State mState = State::Idle;
    Mode mMode = Mode::Dispense;
    // Numbers what the runner waits on (each cycle, and a dispense cycle's wait for
    // its report after the sequence): news of an earlier one, or of an ended test,
    // is recognised and dropped.
    quint64 mSerial = 0;
    // The delay after the running cycle, set by the sequence form it chose.
    int mNextDelayMsec = 0;
    int mDisposalTimeoutMsec = DisposalTimeoutMsec;
    QTimer mCycleTimer;
    // The running wait for a disposal report, and the object its handlers are
    // bound to: deleting that object drops them before the wait is ended.
    Deferred<> mDisposalWait;
    std::unique_ptr<QObject> mDisposalHandlers;
    // The wait for the engine's card path: its connections, empty when none
    // runs, and the bound on the dispenser's sensors once the engine is done.
    QList<QMetaObject::Connection> mPathWait;
    QTimer mSettleTimer;
    // One timer, so that a test accepted within the delay keeps the terminal paused.
    QTimer mResumeTimer;
};
