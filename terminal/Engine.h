#pragma once

#include "app/Log.h"
#include "backend/Transaction.h"
#include "cards/Tag.h"
#include "deferred/deferreddata.h"
#include "terminal/CardKeeper.h"
#include "terminal/IdleRequests.h"
#include "terminal/Session.h"

#include <QByteArray>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstddef>
#include <functional>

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

    // logName tags the lines of the passage steps ("[IssueEngine] ").
    Engine(Terminal* terminal, const char* logName, QObject* parent = nullptr);

    Session* session() const { return mSession; }

    // Follows the devices and starts from Idle; a running engine starts over.
    void start();
    // Leaves the session Stopped; nothing of the engine acts afterwards: no
    // retry, no return to Idle, and the answer of a step under way is dropped.
    void stop();
    // Settled once a stop that ends the program has no card of the engine's
    // left to hand out; settled at once for an engine that takes none in.
    virtual Deferred<> stopSettled() const;
    // A card in the machine's path that the engine holds and cannot hand out
    // now keeps the terminal from being Ready: why, and whether handing it out
    // failed. Empty when there is none.
    struct CardPath {
        QString reason;
        bool failed = false;
    };
    virtual CardPath cardPath() const { return {}; }
    // Why a stopped engine still has a driver's card to see out of the
    // machine's path (one the dispenser may yet draw in before its acceptance
    // is off, or one going back to its truck or into the box), during which
    // nothing else may move a card; empty once the path is clear. Told by
    // cardPathChanged, as cardPath() is.
    virtual QString clearingPath() const { return QString(); }
    // A request of the Idle state to the card devices that failed and has not
    // been answered since: the terminal is out of order with it, and the
    // engine, which asks it again, runs on. Kept across a stop; told by
    // idleRequestsChanged. Empty when there is none.
    QString idleFailure() const { return mIdleRequests.failure(); }

    // After a closed passage: 2000 ms after a success, 5000 ms after a failure.
    static constexpr int SuccessResetMsec = 2000;
    static constexpr int FailureResetMsec = 5000;
    static constexpr int RetryMsec = 1000;
    // The pause before a failed exit passage offers its card back.
    static constexpr int ReturnDelayMsec = 1000;
    // Opens refused for want of a link to the controller before a passage
    // whose card is already the driver's or kept ends as failed.
    static constexpr int UnsentOpenLimit = 3;
    // The card issuer's own wait for a card offered in WaitCollect outlasts the
    // offer by this much: the engine ends the offer and draws the card back
    // itself, once the passage's report says where the card goes.
    static constexpr int CollectMarginSec = 5;

    // The waits a passage is made to take. Tests and benchmarks that run
    // thousands of passages shorten them; the program keeps these values.
    struct Delays {
        int successResetMsec = SuccessResetMsec;
        int failureResetMsec = FailureResetMsec;
        // Between attempts of a card preparation and of the barrier command.
        int retryMsec = RetryMsec;
        int returnDelayMsec = ReturnDelayMsec;
        // How long the boom may stay open before the engine closes it, and how
        // long the loop must stay free before a truck counts as gone (also how
        // long the offer of a card or the open waits for a vehicle); 0 takes
        // them from the configuration.
        int exitTimeoutMsec = 0;
        int vehicleLeftGraceMsec = 0;
    };

    // A card's uid for a log line, `none` without a card.
    static QString uidOr(const Tag::Ptr& card, const char* none);
    // ... or without a uid.
    static QString uidOr(const QString& uid, const char* none);
    // The uid of a card the card issuer handed over or kept, for a log line:
    // its result names no card then, the passage does.
    QString passageCardUid(const Tag::Ptr& card) const;
    // Images go as text, up to the first zero byte.
    static QString imageText(const QByteArray& image);

    void setDelays(const Delays& delays) { mDelays = delays; }
    const Delays& delays() const { return mDelays; }

signals:
    void sessionStarted();
    void sessionFinished(bool result);
    void cardPathChanged();
    void idleRequestsChanged();

protected:
    // What moves a passage on: the session entering a state (that state's
    // action), or an event of the devices or the driver.
    enum class Event {
        Entered,
        VehiclePresent,
        VehicleLeft,
        ButtonPressed,
        CardInserted,
        UnreadableCard,
        BarrierClosed
    };

    // A set of session states, for the rows of a transition table.
    using States = quint32;
    static constexpr States in(Session::State state) {
        return state >= 0 && state < 32 ? States(1) << state : States(0);
    }
    template <typename... More>
    static constexpr States in(Session::State state, More... more) {
        return in(state) | in(more...);
    }
    static constexpr States AnyState = ~States(0);

    // One row of an engine's transition table: in these states, this event does that.
    template <typename E>
    struct Reaction {
        States states;
        Event event;
        void (E::*act)();
    };

    // The first row for the state and the event acts. An event without a row is
    // logged as ignored; a state without an Entered row has no action.
    template <typename E, std::size_t N>
    void dispatch(const Reaction<E> (&table)[N], Session::State state, Event event) {
        for (const Reaction<E>& row : table) {
            if (row.event == event && (row.states & in(state))) {
                (static_cast<E*>(this)->*row.act)();
                return;
            }
        }
        if (event != Event::Entered)
            ignored();
    }

    // The engine's transition table, read through dispatch().
    virtual void react(Session::State state, Event event) = 0;
    // The device signals that drive the passages, connected while the engine runs.
    virtual QList<QMetaObject::Connection> connectDevices() = 0;
    // What a stop ends beyond the steps every engine has.
    virtual void onStopped() = 0;
    virtual void collectData() = 0;
    // What a passage that got its truck through is booked as.
    virtual Backend::Transaction::Type passedType() const = 0;
    // The state as the ignore warning names it.
    virtual QString stateName(Session::State state) const { return Session::stateToStr(state); }

    // The events every engine follows, each logged first and then looked up in the table.
    void onVehiclePresent() {
        handle(Event::VehiclePresent);
        noteVehicle();
    }
    void onVehicleLeft() { handle(Event::VehicleLeft); }
    void onBarrierClosed() { handle(Event::BarrierClosed); }
    void handle(Event event);
    // The one warning for an event the current state does not take.
    void ignored() const;

    // The actions of the states both engines enter alike.
    void onDataCollect();
    void presentCard();
    // WaitCollect: the card goes to the mouth only with a vehicle on the loop,
    // so that no vehicle that arrives after the offer can take it.
    void offerCard();
    void onExit();
    void onPostExit();
    // The Error action: the passage is closed, and the report stored on entering
    // Error completed, once `before` has settled.
    void closeFailedAfter(const Deferred<>& before);
    // Right before the dispenser hands the card over or keeps it: from here on
    // the card is the passage's, so its record is on disk first. Until the
    // barrier is commanded open it says the passage ended there; `what` is
    // what happens to the card ("handed over", "kept").
    void reserveHandOver(const char* what);
    // The passage's card is about to go into the box: its report says so first.
    void reserveCardGoing();
    // What the reports of a passage whose card ended in the box say of it.
    QString keptInBox() const;
    // A move of the passage's card failed: where the card is now. One still in
    // the machine's path goes, with the passage's report, to the terminal's
    // keep of stuck cards; the passage then closes without a report of its own.
    Deferred<CardKeeper::Fate> afterFailedMove(const QString& uuid, const QString& failure, int boxBefore);

    // A vehicle on the loop in WaitCollect or Exit: the step that waited for it
    // goes on, or a truck that stepped off while its card was offered is back.
    void vehicleBack();
    // The loop's reading came back or was lost: a vehicle known again counts
    // as back, and an offered card whose truck is no longer known gets the grace.
    void onLoopKnownChanged();
    // The vehicle left the loop while its card is offered: it gets the grace to come back.
    void startVehicleLeftGrace();
    // Whether the passage's card is out of the machine's reader: kept in the
    // box, handed to the driver, or taken back; nothing is left to offer back.
    bool cardOut() const { return mCardOut == mSession->uuid(); }
    // Settled once the card of a truck that left is back inside; the failed
    // passage is closed only then, so that the next card is not prepared meanwhile.
    const Deferred<>& withdrawal() const { return mWithdrawal; }
    void markCardOut() { mCardOut = mSession->uuid(); }

    // The moves both engines make alike. A truck or a driver that starts the
    // next passage runs the pending reset first.
    void beginPassage();
    // Whether a passage may begin now; if not, the terminal holds the passages
    // (until the boom is down, or for good once a stop is decided), whichever
    // path the truck or driver came by.
    bool mayBegin();
    void backToIdle();
    void vehiclePassed();
    // Enabled and occupied: the passage fails before anything is asked or written.
    bool refuseIfZoneOccupied();
    // Before the card is committed (written, or kept in the box): a passage
    // that could not complete (the controller unreachable, the loop unread)
    // fails now, as a refusal does, while its card can still go back.
    bool refuseIfCannotComplete();
    // A step failed: the passage ends in Error with the step's text.
    void fail(const Passage& step, const QString& error);
    void logCollected(const Session::Readings& readings) const;

    bool isRunning() const { return mRunning; }

    void openSession();
    void closeSession(bool result);
    void resetSession();
    void sendTransaction(Backend::Transaction::Type type);
    int vehicleLeftGraceMsec() const;
    // The Idle action runs a turn after Idle is set, and a truck, a button or a
    // card may start the next passage in between: whatever starts it resets the
    // session first, and the Idle action then leaves the running passage alone.
    void markResetPending() { mResetPending = true; }
    void resetIfPending();
    // Cancels the return to Idle of a closed passage.
    void cancelReset();

    // Enabled and occupied: the next truck waits.
    bool zoneOccupied() const;

    // A request the Idle state makes of the card devices: should it fail,
    // `again` asks it anew once the link is back, or after the retry interval.
    void followIdleRequest(const QString& failed, const Deferred<manager::CardIssuer::Result>& answer,
                           const std::function<void()>& again);

    Passage passage() const;
    bool isCurrent(const Passage& passage) const;

    Terminal* mTerminal;
    Session* mSession;
    Backend::ESB* mEsb;
    Zone* mZone;

private:
    void onStateChanged(Session::State prev, Session::State curr);
    void openBarrier();
    // Waits the grace for a vehicle on the loop before the card is offered or the boom opened.
    void awaitVehicle(const char* step, const QString& why);
    void onVehicleWaitOver();
    // The card offered in WaitCollect was not taken within the collection time.
    void onCollectTimeout();
    // The passage fails with `error`, and its card, offered or still at the
    // reader, goes into the box: the report says so before the card moves.
    void takeCardBack(const QString& error);
    // The step that waited for a vehicle goes on with it.
    void resumeWithVehicle();
    // What a passage whose boom may be up is booked as once it is closed: as
    // through when the truck may have gone through (see mayHaveOpened),
    // otherwise as `other`.
    enum class Unless { NeverOpened, VehicleLeft };
    // Closes the boom by the guard's rule, asking again every retry while the
    // lane is not free or the controller refuses, then books the passage.
    void closeByRule(Unless other);
    void closeBarrier();
    void bookClosed();
    // An open command went out for the passage: whatever its answer said, the
    // controller may have carried it out.
    bool openSent() const { return mSession->openSent(); }
    // Whether the truck may have gone through: a word read since the open
    // showed the boom up or moving, or an open went out and the boom was not
    // read down throughout since.
    bool mayHaveOpened() const;
    // A status word read: the session learns whether it shows the boom rising
    // or up since the passage's open.
    void noteBoomReadUp();
    // Every status word read since the passage's first open had the closed bit,
    // over a link that stayed up, and the last open has been read after.
    bool downSinceOpen() const;
    // The loop read occupied at every change since the passage's first open,
    // and now: the truck is still in front of the boom.
    bool stoodSinceOpen() const;
    // A change of the loop's reading: a free or unread loop ends the truck's
    // stand since the open.
    void followStand();
    void holdLane(const QString& why);
    // A vehicle known on the loop during the passage.
    void noteVehicle();
    // Why a passage waiting for its vehicle failed: a truck it knew on the
    // loop left; one it never knew there, or cannot see now, was not seen.
    QString vehicleMissing() const;
    // An open refused before it left, for want of a link: true once the passage
    // has had UnsentOpenLimit of them and no open of it ever left.
    bool unsentOpenBoundReached();
    void onResetTimeout();
    Backend::Transaction::Ptr makeTransaction(Backend::Transaction::Type type) const;
    // The passage's transaction is on disk before the card or the boom moves,
    // so that a crash loses nothing: first as the report of a passage that
    // ended there, before the boom is told to open as the passage it becomes.
    void reserveTransaction(Backend::Transaction::Type type, const QString& error);
    // A failure's text with what happened to the passage's card, while that stands.
    QString withCardFate(const QString& error) const;
    void reserveFailure();
    void handOver(const Backend::Transaction::Ptr& transaction);
    void armExitBound();
    void onExitTimeout();

    LogTag mLog;
    QList<QMetaObject::Connection> mConnections;
    bool mRunning = false;
    QTimer mBarrierRetry;
    Passage mBarrierPassage;
    Delays mDelays;
    bool mResetPending = false;
    QTimer mResetTimer;
    Passage mClosed;
    // The reserved transaction of a passage, until its final one is handed over.
    Backend::Transaction::Ptr mReserved;
    // What the passage's card went to ("card X handed over"), for its uuid.
    QString mCardFate;
    QString mCardFateUuid;
    // The passage whose card, left in the machine's path, went to the terminal with its report.
    QString mHandedToKeeper;
    QTimer mExitTimer;
    Passage mExitPassage;
    QString mExitWaitLogged;
    // The barrier's status reads when the last open was sent and when the
    // passage's first one was, and the link that first one went out on.
    quint64 mOpenReads = 0;
    quint64 mFirstOpenReads = 0;
    quint64 mOpenLink = 0;
    // The passage whose boom is being closed by the rule, and how it is booked.
    QString mClosingUuid;
    Unless mClosingUnless = Unless::NeverOpened;
    // The passage whose exit bound ended it before the boom ever opened: no
    // truck entered the next zone.
    QString mNeverOpenedUuid;
    // A step that waits for a vehicle on the loop (the offer, the open), or a
    // truck that left while its card was offered; the grace bounds both.
    QTimer mVehicleWait;
    Passage mWaitPassage;
    // The collection time of the card offered in WaitCollect.
    QTimer mCollectTimer;
    Passage mCollectPassage;
    // The passage whose card went to the mouth, and the one whose card left the reader.
    QString mOfferedUuid;
    QString mCardOut;
    Deferred<> mWithdrawal;
    // The passage that knew a vehicle on the loop.
    QString mSeenUuid;
    // The passage whose truck the loop has read occupied without a gap since its first open.
    QString mStoodUuid;
    // Opens of the passage refused before they left.
    QString mUnsentUuid;
    int mUnsentOpens = 0;
    IdleRequests mIdleRequests;
};
