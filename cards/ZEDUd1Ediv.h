#pragma once

#include "cards/Card.h"

#include <QDateTime>
#include <QList>

// The card content template "ORVAv1": status, customs office, usage counter and
// a log of usage records. Only records added since the object was made or read
// are written back; the card service keeps the log on the card.
class ZEDUd1Ediv : public Card {
public:
    struct _Usage {
        QString type;
        QString deviceId;
        QString locationId;
        QDateTime timestamp;
        int usageCounter = 0;

        QJsonObject toJson() const;
        _Usage& fromJson(const QJsonObject& json);
    };

    static QString Name;

    ZEDUd1Ediv();
    ~ZEDUd1Ediv() override = default;

    const QString& status() const { return mStatus; }
    int customsId() const { return mCustomsId; }
    int usageCounter() const { return mUsageCounter; }
    const QList<_Usage>& usageLogs() const { return mReadLogs; }
    // Valid while the card object is unchanged.
    const _Usage* lastUsage() const;

    void setStatus(const QString& status) { mStatus = status; }
    void setCustomsId(int customsId) { mCustomsId = customsId; }
    void incrUsageCounter(int amount) { mUsageCounter += amount; }
    void addUsageLog(const _Usage& usage);
    void addUsageLog(const QString& type, const QString& deviceId, const QString& locationId);

    QJsonObject data() const override;
    void setData(const QJsonObject& data) override;

    static QSharedPointer<ZEDUd1Ediv> fromJson(const QJsonObject& json);

private:
    QString mStatus = "available";
    int mCustomsId = 0;
    int mUsageCounter = 0;
    QList<_Usage> mReadLogs;
    QList<_Usage> mAddedLogs;
};
