/*
 * Remembers requests that failed and asks them again when due, while the first of them supplies
 * the reason text. follow() hooks onto an answer; a failure is noted with its callback, and the
 * retry timer or the link's connected signal later runs the callbacks through askAgain(). Answers
 * and failures both update the list through setFailures(), which emits changed() only when the
 * reason text differs.
 */
#include "terminal/IdleRequests.h"

#include "app/Log.h"
#include "transport/MqttClient.h"

#include <algorithm>
#include <utility>

namespace {

const LogTag idleRequestsLog("IdleRequests");

} // namespace

IdleRequests::IdleRequests(manager::MqttClient& link, QObject* parent)
    : QObject(parent)
    , mLink(link) {
    // One timer serves all failures and each new failure restarts it: with 5000 msec each,
    // failures at 0 and 3000 are both asked again at 8000.
    mRetry.setSingleShot(true);
    connect(&mRetry, &QTimer::timeout, this, [this]() {
        // Lost meanwhile: asked once it is back.
        if (mLink.isConnected())
            askAgain(false);
    });
    connect(&mLink, &manager::MqttClient::connected, this, [this]() {
        // Stopped before the asking: an ask that fails at once may start this timer again, and a
        // stop afterwards would cancel that retry.
        mRetry.stop();
        askAgain(true);
    });
}

void IdleRequests::follow(const QString& failed, const Deferred<Result>& answer, int retryMsec,
                          const std::function<void()>& again) {
    const quint64 run = mRun;
    answer
        .done(this,
              [this, run, failed](const Result&) {
                  if (run == mRun)
                      onAnswered(failed);
              })
        .fail(this, [this, run, failed, retryMsec, again](const Result& result) {
            if (run == mRun)
                onFailed(failed, result.error, retryMsec, again);
        });
}

void IdleRequests::stop() {
    ++mRun;
    mRetry.stop();
    for (Failure& failure : mFailures)
        failure.again = nullptr;
}

QString IdleRequests::failure() const {
    if (mFailures.isEmpty())
        return QString();
    return mFailures.first().failed + QStringLiteral(" : ") + mFailures.first().error;
}

void IdleRequests::onAnswered(const QString& failed) {
    // Edited as a copy: setFailures() compares the reason before and after, and a change made in
    // mFailures itself would go unseen.
    QList<Failure> failures = mFailures;
    for (int i = 0; i < failures.size(); ++i) {
        if (failures.at(i).failed == failed) {
            idleRequestsLog.info() << "Answered after a failure : " << failed;
            failures.removeAt(i);
            break;
        }
    }
    setFailures(failures);
}

void IdleRequests::onFailed(const QString& failed, const QString& error, int retryMsec,
                            const std::function<void()>& again) {
    const Failure noted{failed, error, again};
    QList<Failure> failures = mFailures;
    const auto it = std::find_if(failures.begin(), failures.end(),
                                 [&failed](const Failure& failure) { return failure.failed == failed; });
    // A repeated failure is replaced in place, so it keeps its position and the reason shown does
    // not jump to another request.
    if (it == failures.end())
        failures.append(noted);
    else
        *it = noted;
    // A link that is down refuses whatever is asked at once: nothing is asked
    // before it is back.
    if (mLink.isConnected())
        mRetry.start(retryMsec);
    else
        idleRequestsLog.warning() << "WARN: " << failed << " : asked again once the link is back";
    setFailures(failures);
}

void IdleRequests::askAgain(bool linkBack) {
    // Each ask may fail at once and note its failure anew.
    QList<std::function<void()>> asks;
    for (Failure& failure : mFailures) {
        if (!failure.again)
            continue;
        if (linkBack)
            idleRequestsLog.info() << "Link back : asking again after \"" << failure.failed << " : "
                                   << failure.error << "\"";
        asks << std::exchange(failure.again, nullptr);
    }
    // Run only after the loop: an ask that fails at once replaces mFailures, which must not happen
    // while it is iterated.
    for (const std::function<void()>& ask : asks)
        ask();
}

void IdleRequests::setFailures(const QList<Failure>& failures) {
    const QString before = failure();
    mFailures = failures;
    if (failure() != before)
        emit changed();
}
