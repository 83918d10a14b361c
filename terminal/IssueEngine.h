#pragma once

#include "backend/LocalServer.h"
#include "cards/Tag.h"
#include "deferred/deferreddata.h"
#include "terminal/Engine.h"

#include <QList>
#include <QMetaObject>
#include <QSharedPointer>

class ZEDUd1Ediv;

// The entry passage: a card waits on the reader while the terminal is idle; a
// truck on the loop triggers the cameras; the readings go to the weighing
// server and the service bus; the driver's button, an empty next zone, then the
// card is written, presented, and the barrier opens. A failed card preparation
// is asked again as every request of the Idle state is (see IdleRequests); the
// barrier command is retried every second while the engine runs.
class IssueEngine : public Engine {
    Q_OBJECT

public:
    explicit IssueEngine(Terminal* terminal, QObject* parent = nullptr);

private:
    static const Reaction<IssueEngine> Reactions[];

    void react(Session::State state, Event event) override;
    QList<QMetaObject::Connection> connectDevices() override;
    void onStopped() override;
    QString stateName(Session::State state) const override;
    void onButtonPressed() { handle(Event::ButtonPressed); }
    void onCardCollected(const Tag::Ptr& card);
    void onCardDisposed(const Tag::Ptr& card);

    // State actions.
    void onIdle();
    void onError();

    // Reactions to the events.
    void pressToBegin();
    void pressToPermission();
    void notePress();

    void prepareCard();
    void prepareCardAttempt(const Deferred<>& result);
    void collectData() override;
    Deferred<> collectReadings(const Passage& started);
    void sendCollectedData();
    void sendDataToLocalServer();
    void sendDataToEsb();
    void requestEntry();
    QSharedPointer<ZEDUd1Ediv> createCard() const;
    void issueCard();
    Backend::Transaction::Type passedType() const override { return Backend::Transaction::Issuance; }

    Deferred<> mPreparation;
    bool mPreparing = false;
    // Counts preparations and stops: an attempt's answer counts only for its own preparation.
    quint64 mPreparationRun = 0;
    // The weighing-server client goes with the engine: its lookups and requests
    // never outlive the passage engine that made them.
    Backend::LocalServer* mLocalServer = nullptr;
};
