/*
 * Counts a run's cycles and records its verdict; setPass and setFail end it at any count but leave
 * the deferred untouched, so isPending can still be true afterwards.
 */
#include "ui/Test.h"

Test Test::create(const QString& name, int numberOfCards, const QString& id) {
    Test test;
    test.mId = id;
    test.mName = name;
    test.mNumberOfCards = numberOfCards;
    return test;
}

QString Test::cardId() const {
    return mCard ? mCard->uid() : QStringLiteral("<none>");
}

int Test::percent() const {
    if (mNumberOfCards < 1)
        return 0;
    // Wide: a request may ask for more cycles than fit a percentage in int arithmetic.
    return int(qint64(mCurrCardIndex) * 100 / mNumberOfCards);
}

bool Test::isFinished() const {
    // A run for zero cards is finished from the start, as 0 >= 0, with mResult still false.
    return mFinished || mCurrCardIndex >= mNumberOfCards;
}

bool Test::isPending() const {
    return mDeferred.isPending();
}

void Test::incrCardIndex() {
    // At 5 of 5 another call changes nothing, so counting can't push percent past 100.
    if (mCurrCardIndex < mNumberOfCards)
        ++mCurrCardIndex;
}

void Test::setPass() {
    mResult = true;
    mError.clear();
    mFinished = true;
}

void Test::setFail(const QString& error, const Tag::Ptr& card) {
    mResult = false;
    mError = error;
    mCard = card;
    mFinished = true;
}
