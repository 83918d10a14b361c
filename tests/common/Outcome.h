#pragma once

// Records how a deferred result settles, for tests to wait on and inspect, and
// the checks that wait for it: SETTLE, EXPECT_DONE and EXPECT_FAILED.

#include "common/Timeouts.h"
#include "deferred/deferreddata.h"

#include <QSharedPointer>
#include <QString>
#include <QTest>

#include <type_traits>
#include <utility>

struct Settlement {
    bool settled = false;
    bool resolved = false;
    // More than one means the result settled twice: a fault of its producer.
    int settlements = 0;

    void settle(bool done) {
        settled = true;
        resolved = done;
        ++settlements;
    }
};

template <typename Value = void>
struct Outcome : Settlement {
    Value value;
};

// A result that carries no value.
template <>
struct Outcome<void> : Settlement {};

template <typename Value>
QSharedPointer<Outcome<Value>> watch(const Deferred<Value>& result) {
    auto outcome = QSharedPointer<Outcome<Value>>::create();
    result
        .fail([outcome](const Value& value) {
            outcome->value = value;
            outcome->settle(false);
        })
        .done([outcome](const Value& value) {
            outcome->value = value;
            outcome->settle(true);
        });
    return outcome;
}

inline QSharedPointer<Outcome<>> watch(const Deferred<>& result) {
    auto outcome = QSharedPointer<Outcome<>>::create();
    result.fail([outcome]() { outcome->settle(false); }).done([outcome]() { outcome->settle(true); });
    return outcome;
}

namespace OutcomeDetail {

template <typename Value, typename = void>
struct HasError : std::false_type {};
template <typename Value>
struct HasError<Value, std::void_t<decltype(std::declval<Value>().error)>> : std::true_type {};

} // namespace OutcomeDetail

// The error text a failed result carries, where its value has one.
template <typename Value>
QString outcomeError(const Outcome<Value>& outcome) {
    if constexpr (OutcomeDetail::HasError<Value>::value)
        return outcome.value.error;
    else
        return QString();
}

#define SETTLE(outcome, msec) QTRY_VERIFY_WITH_TIMEOUT((outcome)->settled, msec)

// Settled once, resolved.
#define EXPECT_DONE(outcome)                                                                                 \
    do {                                                                                                     \
        SETTLE(outcome, Timeouts::Settle);                                                                   \
        QVERIFY2((outcome)->resolved, qPrintable(outcomeError(*(outcome))));                                 \
        QCOMPARE((outcome)->settlements, 1);                                                                 \
    } while (false)

// Settled once, failed with that error text.
#define EXPECT_FAILED(outcome, text)                                                                         \
    do {                                                                                                     \
        SETTLE(outcome, Timeouts::Settle);                                                                   \
        QVERIFY(!(outcome)->resolved);                                                                       \
        QCOMPARE(outcomeError(*(outcome)), QString(text));                                                   \
        QCOMPARE((outcome)->settlements, 1);                                                                 \
    } while (false)
