#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

class Config;

// The count of cards the dispenser put into the terminal's storage box, kept
// across restarts in the application's settings store ("storageBox/count"), and
// its fill level against "terminal/storageBoxCapacity", which is read at every
// use so that a changed capacity counts at once.
class StorageBox : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isFull READ isFull NOTIFY isFullChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(int capacity READ capacity NOTIFY capacityChanged)
    Q_PROPERTY(int levelPercent READ levelPercent NOTIFY levelPercentChanged)
    Q_PROPERTY(QString level READ level NOTIFY levelChanged)

public:
    explicit StorageBox(Config& config, QObject* parent = nullptr);

    int count() const { return mCount; }
    int capacity() const;
    int levelPercent() const { return mLevelPercent; }
    QString level() const { return mLevel; }
    bool isFull() const { return mIsFull; }

    QString toString() const;

public slots:
    void incrCount(int value = 1);
    void resetCount();

signals:
    void countChanged();
    void capacityChanged();
    void levelPercentChanged();
    void levelChanged();
    void isFullChanged();

private slots:
    void onConfigChanged(const QVariantMap& changes);

private:
    // The one path by which the count and the level change.
    void update(int count);
    int checkedCapacity() const;
    int storedCount() const;
    void storeCount(int count) const;

    Config& mConfig;
    int mCount = 0;
    int mLevelPercent = 0;
    bool mIsFull = false;
    QString mLevel;
};
