#pragma once

// Records how a deferred result settles, for tests to wait on and inspect.

#include "deferred/deferreddata.h"

#include <QSharedPointer>

template <typename Value>
struct Outcome {
    bool settled = false;
    bool resolved = false;
    int settlements = 0;
    Value value;
};

template <typename Value>
QSharedPointer<Outcome<Value>> watch(const Deferred<Value>& result) {
    auto outcome = QSharedPointer<Outcome<Value>>::create();
    result
        .fail([outcome](const Value& value) {
            outcome->settled = true;
            outcome->value = value;
            ++outcome->settlements;
        })
        .done([outcome](const Value& value) {
            outcome->settled = true;
            outcome->resolved = true;
            outcome->value = value;
            ++outcome->settlements;
        });
    return outcome;
}
