/*
 * Counts the cards in the storage box, keeps the count across restarts in QSettings and derives a
 * percentage, a level text and a full flag from it. New counts and capacity changes all run
 * through update, which stores a changed count and then works out the rest, so the derived values
 * follow from one place. The capacity is not cached but read from the configuration each time.
 */
#include "terminal/StorageBox.h"

#include "app/Assign.h"
#include "app/Config.h"
#include "app/Log.h"
#include "app/Utils.h"

#include <QSettings>

#include <limits>

namespace {

const QString CapacityKey = QStringLiteral("terminal/storageBoxCapacity");
const QString CountKey = QStringLiteral("storageBox/count");
// A raw percentage above this is a full box.
const int FullAbovePercent = 89;

const LogTag storageBoxLog("StorageBox");

// Counts come from a hand-editable store; kept inside int instead of overflowing.
int clampToInt(qint64 value) {
    return int(qBound<qint64>(std::numeric_limits<int>::min(), value, std::numeric_limits<int>::max()));
}

} // namespace

StorageBox::StorageBox(Config& config, QObject* parent)
    : QObject(parent)
    , mConfig(config) {
    // Direct, so the level is recomputed inside the emit and is up to date when configChanged
    // returns; the slot runs in the emitting thread.
    connect(&mConfig, &Config::configChanged, this, &StorageBox::onConfigChanged, Qt::DirectConnection);
    update(storedCount());
}

int StorageBox::capacity() const {
    return mConfig.get(CapacityKey).toInt();
}

QString StorageBox::toString() const {
    return QStringLiteral("%1 (%2%, %3 of %4)").arg(mLevel).arg(mLevelPercent).arg(mCount).arg(capacity());
}

void StorageBox::incrCount(int value) {
    // Added in 64 bits and then clamped: 2147483647 plus 1 stays 2147483647 instead of wrapping to
    // a negative count.
    update(clampToInt(qint64(mCount) + value));
}

void StorageBox::resetCount() {
    update(0);
}

void StorageBox::onConfigChanged(const QVariantMap& changes) {
    if (!changes.contains(CapacityKey))
        return;
    emit capacityChanged();
    // The count is unchanged, so nothing is written to disk; the call only recomputes the level
    // against the new capacity. Listeners of capacityChanged have run before this and still saw
    // the old level.
    update(mCount);
}

// Stores the count before announcing it. The derived values come after countChanged, so its
// listeners still read the previous level; those who need the level should follow its own signals.
void StorageBox::update(int count) {
    if (assignIfChanged(mCount, count)) {
        storeCount(count);
        emit countChanged();
    }

    const int boxCapacity = checkedCapacity();
    // In 64 bits: a large count times 100 does not fit an int.
    const qint64 rawPercent = boxCapacity == 0 ? 0 : qint64(count) * 100 / boxCapacity;
    // Only the shown percentage is capped: 300 cards in a box for 200 give a raw 150 and a shown
    // 100. The clamp covers the low side, where a large negative count can fall below int.
    const int percent = clampToInt(qMin<qint64>(rawPercent, 100));

    setAndNotify(this, mLevelPercent, percent, &StorageBox::levelPercentChanged);
    const QString level = Utils::levelToStr(percent);
    setAndNotify(this, mLevel, level, &StorageBox::levelChanged);
    // The division drops the fraction, so with a capacity of 200, 179 cards give 89 and are not
    // full, while 180 give 90 and are.
    const bool full = rawPercent > FullAbovePercent;
    setAndNotify(this, mIsFull, full, &StorageBox::isFullChanged);
}

// The capacity as the level uses it, with a word in the log when it cannot
// stand for one: the level then is "EMPTY" and the box never full.
int StorageBox::checkedCapacity() const {
    const QVariant value = mConfig.get(CapacityKey);
    bool ok = false;
    const int boxCapacity = value.toInt(&ok);
    if (!ok)
        storageBoxLog.critical() << "ERROR: Storage box capacity is not a whole number, taken as 0 : "
                                 << Utils::loggable(value.toString());
    else if (boxCapacity < 0)
        storageBoxLog.critical() << "ERROR: Storage box capacity is negative : " << boxCapacity;
    return boxCapacity;
}

// A missing entry is a normal first start and gives 0 silently; an unreadable one gives 0 with a
// log line. QSettings() finds its store by the application's organisation and name, so these must
// be set before a box is created.
int StorageBox::storedCount() const {
    const QVariant value = QSettings().value(CountKey);
    if (!value.isValid())
        return 0;
    bool ok = false;
    const int count = value.toInt(&ok);
    if (!ok) {
        storageBoxLog.critical() << "ERROR: Stored card count is not a number, counting from 0 : "
                                 << Utils::loggable(value.toString());
        return 0;
    }
    return count;
}

void StorageBox::storeCount(int count) const {
    QSettings settings;
    settings.setValue(CountKey, count);
    // Writes at once instead of at some later time, so the count survives a crash, and lets
    // status() below report on this write. A failure is only logged; counting goes on in memory.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        storageBoxLog.critical() << "ERROR: Cannot store the card count " << count << " in "
                                 << Utils::loggable(settings.fileName());
}
