#pragma once

#include "cards/Tag.h"
#include "deferred/deferreddata.h"

#include <QMetaType>
#include <QObject>
#include <QString>

// One card-test run as the requester sees it: what was asked for, how far it
// got and how it ended, with the run's deferred result. Copies share the texts,
// the card and the deferred (resolving through a copy settles the one result);
// counters and flags are copied by value, so cancelling a copy leaves the
// original running.
class Test {
    Q_GADGET
    Q_PROPERTY(QString id READ id WRITE setId)
    Q_PROPERTY(QString name READ name WRITE setName)
    Q_PROPERTY(QString error READ error WRITE setError)
    Q_PROPERTY(int currCardIndex READ currCardIndex WRITE setCurrCardIndex)
    Q_PROPERTY(int numberOfCards READ numberOfCards WRITE setNumberOfCards)
    Q_PROPERTY(bool result READ result WRITE setResult)
    Q_PROPERTY(QString cardId READ cardId)
    Q_PROPERTY(int percent READ percent)
    Q_PROPERTY(bool inProgress READ inProgress)
    Q_PROPERTY(bool isFinished READ isFinished)
    Q_PROPERTY(bool isCancelled READ isCancelled)

public:
    static Test create(const QString& name, int numberOfCards, const QString& id);

    const QString& id() const { return mId; }
    const QString& name() const { return mName; }
    const QString& error() const { return mError; }
    int currCardIndex() const { return mCurrCardIndex; }
    int numberOfCards() const { return mNumberOfCards; }
    bool result() const { return mResult; }
    const Tag::Ptr& card() const { return mCard; }
    const Deferred<Test>& deferred() const { return mDeferred; }

    void setId(const QString& id) { mId = id; }
    void setName(const QString& name) { mName = name; }
    void setError(const QString& error) { mError = error; }
    void setCurrCardIndex(int index) { mCurrCardIndex = index; }
    void setNumberOfCards(int count) { mNumberOfCards = count; }
    void setResult(bool result) { mResult = result; }
    void setCard(const Tag::Ptr& card) { mCard = card; }

    QString cardId() const;
    int percent() const;
    bool isFinished() const;
    bool isCancelled() const { return mCancelled; }
    bool inProgress() const { return !isFinished() && !isCancelled(); }
    // Whether the run's result is still to come.
    bool isPending() const;

    Q_INVOKABLE void cancel() { mCancelled = true; }
    void incrCardIndex();
    void setPass();
    void setFail(const QString& error, const Tag::Ptr& card);

private:
    QString mId;
    QString mName;
    QString mError;
    int mCurrCardIndex = 0;
    int mNumberOfCards = 0;
    bool mResult = false;
    Tag::Ptr mCard;
    Deferred<Test> mDeferred;
    bool mCancelled = false;
    bool mFinished = false;
};

Q_DECLARE_METATYPE(Test)
