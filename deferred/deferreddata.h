#pragma once

// Deferred results: a Deferred<T...> handle shares one DeferredData<T...> state
// that is settled once (resolve, reject or rejectZero) and hands its values to
// callbacks on the thread that registered them. Callbacks of other threads are
// posted to that thread's proxy object as a DeferredProxyEvent.

#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSharedData>
#include <QThread>

#include <functional>
#include <memory>
#include <type_traits>

class DeferredProxyObject : public QObject {
    Q_OBJECT
public:
    DeferredProxyObject();
    bool event(QEvent* e) override;
};

class DeferredProxyEvent : public QEvent {
public:
    static constexpr QEvent::Type EventType = QEvent::Type(1123);

    DeferredProxyEvent();
    ~DeferredProxyEvent() override;

    std::function<void()> function;
};

// Process-wide registry of the proxy objects, one per thread that stores callbacks.
class DeferredDataBase {
public:
    static DeferredProxyObject* getObjectForThread(QThread* thread);

    static QMutex s_mutex;
    static QMap<QThread*, DeferredProxyObject*> s_threadMap;
    static QObject s_objExitCleaner;
};

namespace DeferredBinding {

template <typename... T>
void finishedFunctionTemplate(std::function<void(T&...)> fn, T&... values) {
    fn(values...);
}

} // namespace DeferredBinding

template <typename... T>
class Deferred;

namespace DeferredDetail {

template <typename>
struct IsDeferred : std::false_type {};
template <typename>
struct IsStdFunction : std::false_type {};
template <typename Signature>
struct IsStdFunction<std::function<Signature>> : std::true_type {};
template <typename... T>
struct IsDeferred<Deferred<T...>> : std::true_type {};

// The chain function type std::function<Deferred<U...>(T...)> for a result type Deferred<U...>.
template <typename Result, typename... T>
struct ChainFunction;
template <typename... U, typename... T>
struct ChainFunction<Deferred<U...>, T...> {
    using type = std::function<Deferred<U...>(T...)>;
};

// Shared between a state and the detach handlers it connected to proxies, so that a
// handler running in another thread never reaches a state that is being destroyed.
struct DetachGuard {
    QMutex mutex;
    bool alive = true;
};

} // namespace DeferredDetail

template <typename... T>
class DeferredData : public QSharedData {
public:
    enum StateValue { Pending = 0, Resolved = 1, Rejected = 2 };

    using ValueFunction = std::function<void(T&...)>;
    using ZeroFunction = std::function<void()>;
    using FinishedFunction = std::function<void(ValueFunction)>;

    struct CallbackData {
        ValueFunction function;
        Qt::ConnectionType type;
    };
    struct CallbackDataZero {
        ZeroFunction function;
        Qt::ConnectionType type;
    };
    struct DeferredAllCallbacks {
        QList<CallbackData> done;
        QList<CallbackData> fail;
        QList<CallbackData> progress;
        QList<CallbackDataZero> doneZero;
        QList<CallbackDataZero> failZero;
    };

    DeferredData() = default;
    DeferredData(const DeferredData&) = delete;
    DeferredData& operator=(const DeferredData&) = delete;

    ~DeferredData() {
        // Shut out detach handlers first: one may be running in a finishing thread.
        if (mGuard) {
            QMutexLocker guardLock(&mGuard->mutex);
            mGuard->alive = false;
        }
        for (auto it = mCallbacks.begin(); it != mCallbacks.end(); ++it)
            delete it.value();
        for (const QMetaObject::Connection& connection : qAsConst(mConnections))
            QObject::disconnect(connection);
        mCallbacks.clear();
    }

    void done(const ValueFunction& fn, const Qt::ConnectionType& type) {
        QMutexLocker lock(&mMutex);
        if (mState == Resolved) {
            mFinishedFunction(fn);
            return;
        }
        getCallbacksForThread()->done.append(CallbackData{fn, type});
    }

    void fail(const ValueFunction& fn, const Qt::ConnectionType& type) {
        QMutexLocker lock(&mMutex);
        if (mState == Rejected && mFinishedFunction) {
            mFinishedFunction(fn);
            return;
        }
        getCallbacksForThread()->fail.append(CallbackData{fn, type});
    }

    void progress(const ValueFunction& fn, const Qt::ConnectionType& type) {
        QMutexLocker lock(&mMutex);
        getCallbacksForThread()->progress.append(CallbackData{fn, type});
    }

    void doneZero(const ZeroFunction& fn, const Qt::ConnectionType& type) {
        QMutexLocker lock(&mMutex);
        if (mState == Resolved) {
            fn();
            return;
        }
        getCallbacksForThread()->doneZero.append(CallbackDataZero{fn, type});
    }

    void failZero(const ZeroFunction& fn, const Qt::ConnectionType& type) {
        QMutexLocker lock(&mMutex);
        if (mState == Rejected) {
            fn();
            return;
        }
        getCallbacksForThread()->failZero.append(CallbackDataZero{fn, type});
    }

    DeferredAllCallbacks* getCallbacksForThread() {
        QMutexLocker lock(&mMutex);
        QThread* thread = QThread::currentThread();
        if (DeferredAllCallbacks* record = mCallbacks.value(thread, nullptr))
            return record;

        DeferredProxyObject* proxy = DeferredDataBase::getObjectForThread(thread);
        if (!mGuard)
            mGuard = std::make_shared<DeferredDetail::DetachGuard>();
        mConnections.append(QObject::connect(
            proxy, &QObject::destroyed, proxy,
            [this, thread, guard = mGuard]() {
                QMutexLocker guardLock(&guard->mutex);
                if (guard->alive)
                    detachThread(thread);
            },
            Qt::DirectConnection));

        auto* record = new DeferredAllCallbacks;
        mCallbacks.insert(thread, record);
        return record;
    }

    void resolve(Deferred<T...> self, T&... values) {
        QMutexLocker lock(&mMutex);
        if (mState != Pending) {
            qWarning("Cannot resolve already processed deferred object.");
            return;
        }
        mState = Resolved;
        mFinishedFunction = bindValues(values...);
        dispatch(self, nullptr, &DeferredAllCallbacks::done, &DeferredAllCallbacks::doneZero, true);
    }

    void reject(Deferred<T...> self, T&... values) {
        QMutexLocker lock(&mMutex);
        if (mState != Pending) {
            qWarning("Cannot reject already processed deferred object.");
            return;
        }
        mState = Rejected;
        mFinishedFunction = bindValues(values...);
        dispatch(self, nullptr, &DeferredAllCallbacks::fail, &DeferredAllCallbacks::failZero, true);
    }

    void rejectZero(Deferred<T...> self) {
        QMutexLocker lock(&mMutex);
        if (mState != Pending) {
            qWarning("Cannot reject already processed deferred object.");
            return;
        }
        mState = Rejected;
        dispatch(self, nullptr, nullptr, &DeferredAllCallbacks::failZero, false);
    }

    void notify(Deferred<T...> self, T&... values) {
        QMutexLocker lock(&mMutex);
        if (mState != Pending) {
            qWarning("Cannot notify already processed deferred object.");
            return;
        }
        const FinishedFunction binding = bindValues(values...);
        dispatch(self, &binding, &DeferredAllCallbacks::progress, nullptr, false);
    }

private:
    template <typename...>
    friend class Deferred;

    using ValueList = QList<CallbackData> DeferredAllCallbacks::*;
    using ZeroList = QList<CallbackDataZero> DeferredAllCallbacks::*;

    enum class Route { Now, Post, Skip };

    static Route route(Qt::ConnectionType type, bool inRegisteringThread) {
        switch (static_cast<int>(type)) {
        case Qt::DirectConnection:
            return Route::Now;
        case Qt::AutoConnection:
            return inRegisteringThread ? Route::Now : Route::Post;
        case Qt::QueuedConnection:
            return Route::Post;
        default:
            return Route::Skip;
        }
    }

    // A posted done or fail callback: reads the values the state stored at settlement.
    // Members in this order so that the callback goes before the handle that keeps
    // the state alive.
    struct SettledClosure {
        Deferred<T...> handle;
        DeferredData* state;
        ValueFunction callback;
        void operator()() const { state->mFinishedFunction(callback); }
    };
    struct ZeroClosure {
        Deferred<T...> handle;
        DeferredData* state;
        ZeroFunction callback;
        void operator()() const { callback(); }
    };
    // A posted progress callback carries the values of its own notification.
    struct ProgressClosure {
        Deferred<T...> handle;
        DeferredData* state;
        FinishedFunction binding;
        ValueFunction callback;
        void operator()() const { binding(callback); }
    };

    static FinishedFunction bindValues(T&... values) {
        return std::bind(&DeferredBinding::finishedFunctionTemplate<T...>, std::placeholders::_1, values...);
    }

    static void post(DeferredProxyObject* proxy, std::function<void()> closure) {
        auto* event = new DeferredProxyEvent;
        event->function = std::move(closure);
        QCoreApplication::postEvent(proxy, event, Qt::HighEventPriority);
    }

    bool stillAttached(QThread* thread, DeferredAllCallbacks* record) const {
        return mCallbacks.value(thread, nullptr) == record;
    }

    // Walks every registering thread's lists (value list first, then value-less),
    // running, posting or skipping each callback by its connection type. With a
    // progress binding the value callbacks get that binding's values, otherwise
    // the state's stored values. Called with the lock held.
    void dispatch(const Deferred<T...>& self, const FinishedFunction* progressBinding, ValueList values,
                  ZeroList zeros, bool clearValueLists) {
        const QMap<QThread*, DeferredAllCallbacks*> snapshot = mCallbacks;
        QThread* current = QThread::currentThread();
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
            QThread* thread = it.key();
            DeferredProxyObject* proxy = DeferredDataBase::getObjectForThread(thread);
            DeferredAllCallbacks* record = it.value();
            // A record detached meanwhile (its thread's proxy is gone) is no longer ours.
            if (!stillAttached(thread, record))
                continue;
            const bool sameThread = thread == current;

            if (values &&
                !walkValues(self, progressBinding, record->*values, thread, record, proxy, sameThread))
                continue;
            if (zeros && !walkZeros(self, record->*zeros, thread, record, proxy, sameThread))
                continue;

            if (clearValueLists) {
                record->done.clear();
                record->fail.clear();
            }
            if (zeros) {
                record->doneZero.clear();
                record->failZero.clear();
            }
        }
    }

    // Each walk re-reads the list's length after every element (a callback may add
    // to it) and stops when a callback detached the record. Returns false then.
    bool walkValues(const Deferred<T...>& self, const FinishedFunction* progressBinding,
                    const QList<CallbackData>& list, QThread* thread, DeferredAllCallbacks* record,
                    DeferredProxyObject* proxy, bool sameThread) {
        for (int i = 0; i < list.size(); ++i) {
            const CallbackData entry = list.at(i);
            switch (route(entry.type, sameThread)) {
            case Route::Now:
                if (progressBinding)
                    (*progressBinding)(entry.function);
                else
                    mFinishedFunction(entry.function);
                break;
            case Route::Post:
                if (progressBinding)
                    post(proxy, ProgressClosure{self, this, *progressBinding, entry.function});
                else
                    post(proxy, SettledClosure{self, this, entry.function});
                break;
            case Route::Skip:
                break;
            }
            if (!stillAttached(thread, record))
                return false;
        }
        return true;
    }

    bool walkZeros(const Deferred<T...>& self, const QList<CallbackDataZero>& list, QThread* thread,
                   DeferredAllCallbacks* record, DeferredProxyObject* proxy, bool sameThread) {
        for (int i = 0; i < list.size(); ++i) {
            const CallbackDataZero entry = list.at(i);
            switch (route(entry.type, sameThread)) {
            case Route::Now:
                entry.function();
                break;
            case Route::Post:
                post(proxy, ZeroClosure{self, this, entry.function});
                break;
            case Route::Skip:
                break;
            }
            if (!stillAttached(thread, record))
                return false;
        }
        return true;
    }

    // The thread's proxy was destroyed: its callbacks on this state never run. The
    // record is freed with the thread's QThread object.
    void detachThread(QThread* thread) {
        QMutexLocker lock(&mMutex);
        DeferredAllCallbacks* record = mCallbacks.take(thread);
        if (!record)
            return;
        QObject::connect(
            thread, &QObject::destroyed, thread, [record]() { delete record; }, Qt::DirectConnection);
    }

    // Counts the resolved inputs of a join; only the joining callbacks touch it.
    int mJoinCounter = 0;
    FinishedFunction mFinishedFunction;
    QMap<QThread*, DeferredAllCallbacks*> mCallbacks;
    int mState = Pending;
    QMutex mMutex{QMutex::Recursive};
    QList<QMetaObject::Connection> mConnections;
    std::shared_ptr<DeferredDetail::DetachGuard> mGuard;
};

template <typename... T>
class Deferred {
public:
    using Data = DeferredData<T...>;

    Deferred()
        : d(new Data) {}

    // The shared state, for the value-less registrations (doneZero, failZero) and
    // for callers that settle through the state directly.
    Data* data() const { return d.data(); }

    Deferred done(const std::function<void(T...)>& callback,
                  const Qt::ConnectionType& type = Qt::AutoConnection) const {
        d->done(toValueFunction(callback), type);
        return *this;
    }

    Deferred fail(const std::function<void(T...)>& callback,
                  const Qt::ConnectionType& type = Qt::AutoConnection) const {
        d->fail(toValueFunction(callback), type);
        return *this;
    }

    Deferred progress(const std::function<void(T...)>& callback,
                      const Qt::ConnectionType& type = Qt::AutoConnection) const {
        d->progress(toValueFunction(callback), type);
        return *this;
    }

    // The same, bound to a context object: once the context is destroyed the
    // callback is dropped, as a connection to a destroyed receiver is. The context
    // lives in the registering thread.
    Deferred done(QObject* context, const std::function<void(T...)>& callback,
                  const Qt::ConnectionType& type = Qt::AutoConnection) const {
        return done(bound(context, callback), type);
    }

    Deferred fail(QObject* context, const std::function<void(T...)>& callback,
                  const Qt::ConnectionType& type = Qt::AutoConnection) const {
        return fail(bound(context, callback), type);
    }

    Deferred progress(QObject* context, const std::function<void(T...)>& callback,
                      const Qt::ConnectionType& type = Qt::AutoConnection) const {
        return progress(bound(context, callback), type);
    }

    // Neither resolved nor rejected yet: a producer that may settle late asks first.
    bool isPending() const {
        QMutexLocker lock(&d->mMutex);
        return d->mState == Data::Pending;
    }

    void resolve(T... values) const { d->resolve(*this, values...); }
    void reject(T... values) const { d->reject(*this, values...); }
    void rejectZero() const { d->rejectZero(*this); }
    void notify(T... values) const { d->notify(*this, values...); }

    // Chains the next asynchronous step: when this result resolves, fn starts the
    // step and returns its deferred; the returned alias follows that step. A failure
    // of this result rejects the alias without values.
    template <typename... U>
    Deferred<U...> thenAlias(const std::function<Deferred<U...>(T...)>& fn,
                             const Qt::ConnectionType& type = Qt::AutoConnection) const {
        Deferred<U...> alias;
        d->done(
            [fn, alias](T&... values) {
                const Deferred<U...> inner = fn(values...);
                inner.d->done([alias](U&... v) { alias.resolve(v...); }, Qt::AutoConnection);
                inner.d->fail([alias](U&... v) { alias.reject(v...); }, Qt::AutoConnection);
                inner.d->progress([alias](U&... v) { alias.notify(v...); }, Qt::AutoConnection);
                // An inner step rejected without values would otherwise leave the alias
                // pending for good.
                inner.d->failZero(
                    [alias]() {
                        if (alias.d->mState == DeferredData<U...>::Pending)
                            alias.rejectZero();
                    },
                    Qt::AutoConnection);
            },
            type);
        d->failZero([alias]() { alias.rejectZero(); }, type);
        return alias;
    }

    // The same for any callable returning a Deferred (a lambda, for instance).
    template <typename F, typename R = std::invoke_result_t<F&, T...>,
              typename = std::enable_if_t<DeferredDetail::IsDeferred<R>::value &&
                                          !DeferredDetail::IsStdFunction<std::decay_t<F>>::value>>
    R thenAlias(F fn, const Qt::ConnectionType& type = Qt::AutoConnection) const {
        using Function = typename DeferredDetail::ChainFunction<R, T...>::type;
        return thenAlias(Function(std::move(fn)), type);
    }

    // Chains a step bound to a context object: once the context is destroyed the
    // step is not started and the alias is rejected without values, so that the
    // chain ends instead of reaching a destroyed owner or hanging.
    template <typename F, typename R = std::invoke_result_t<F&, T...>,
              typename = std::enable_if_t<DeferredDetail::IsDeferred<R>::value>>
    R thenAlias(QObject* context, F fn, const Qt::ConnectionType& type = Qt::AutoConnection) const {
        using Function = typename DeferredDetail::ChainFunction<R, T...>::type;
        const QPointer<QObject> guard(context);
        return thenAlias(Function([guard, fn = std::move(fn)](T... values) mutable -> R {
                             if (guard)
                                 return fn(values...);
                             R dropped;
                             dropped.rejectZero();
                             return dropped;
                         }),
                         type);
    }

    // Joins results of any value lists: resolved when all resolve, rejected without
    // values at the first failure.
    template <typename First, typename... Rest,
              typename = std::enable_if_t<DeferredDetail::IsDeferred<First>::value>>
    static Deferred<> when(First first, Rest... rest) {
        Deferred<> result;
        const int count = 1 + static_cast<int>(sizeof...(Rest));
        joinInput(result, count, first);
        (joinInput(result, count, rest), ...);
        return result;
    }

    // The same over a container of results of one value list. An empty container
    // resolves at once: there is nothing left to wait for.
    template <typename Container, typename = std::enable_if_t<!DeferredDetail::IsDeferred<Container>::value>>
    static Deferred<> when(const Container& inputs) {
        Deferred<> result;
        const int count = static_cast<int>(inputs.size());
        if (count == 0) {
            result.resolve();
            return result;
        }
        for (const auto& input : inputs)
            joinInput(result, count, input);
        return result;
    }

private:
    template <typename...>
    friend class Deferred;

    static typename Data::ValueFunction toValueFunction(const std::function<void(T...)>& callback) {
        if constexpr (sizeof...(T) == 0)
            return callback;
        else
            return [callback](T&... values) {
                callback(values...);
            };
    }

    static std::function<void(T...)> bound(QObject* context, const std::function<void(T...)>& callback) {
        const QPointer<QObject> guard(context);
        return [guard, callback](T... values) {
            if (guard)
                callback(values...);
        };
    }

    template <typename Input>
    static void joinInput(const Deferred<>& result, int count, const Input& input) {
        input.d->doneZero(
            [result, count]() {
                if (++result.d->mJoinCounter == count)
                    result.resolve();
            },
            Qt::AutoConnection);
        input.d->failZero(
            [result]() {
                if (result.d->mState == DeferredData<>::Pending)
                    result.reject();
            },
            Qt::AutoConnection);
    }

    QExplicitlySharedDataPointer<Data> d;
};
