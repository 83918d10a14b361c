#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Backend {

// One card transaction: made by a passage engine when a passage ends, kept in the
// local database's queue and posted to the card back office. It carries its own
// send bookkeeping, which the queue updates after every attempt. Only ever held
// through `Ptr`; every send works on a fresh record rebuilt from the stored row.
class Transaction : public QObject {
    Q_OBJECT
    Q_PROPERTY(Type type READ type)
    Q_PROPERTY(QDateTime timestamp READ timestamp)
    Q_PROPERTY(QString deviceSerial READ deviceSerial)
    Q_PROPERTY(QString cardUid READ cardUid)
    Q_PROPERTY(QString uuid READ uuid)
    Q_PROPERTY(QString vezarDbId READ vezarDbId)
    Q_PROPERTY(QString errorDetails READ errorDetails)

public:
    using Ptr = QSharedPointer<Transaction>;

    // A fixed underlying type: a value outside the table (from a caller or a
    // cast) is then a valid value without a name, not undefined behaviour.
    enum Type : int { Issuance = 0, Scan = 1, Collection = 2, ErrorReport = 3 };
    Q_ENUM(Type)

    struct SendDetails {
        // "PENDING" (to be sent, or sent again), "OK" (accepted) or "FAILED" (refused for good).
        QString status = QStringLiteral("PENDING");
        QDateTime sendDate;
        // When the next attempt is due; null once the transaction is settled.
        QDateTime schedDate;
        qint32 attempts = 0;
        // 0 when no HTTP answer came.
        qint32 respStatus = 0;
        QJsonObject respData;
    };

    explicit Transaction(QObject* parent = nullptr);

    Type type() const { return mType; }
    QDateTime timestamp() const { return mTimestamp; }
    QString deviceSerial() const { return mDeviceSerial; }
    QString cardUid() const { return mCardUid; }
    QString uuid() const { return mUuid; }
    QString vezarDbId() const { return mVezarDbId; }
    QString errorDetails() const { return mErrorDetails; }
    SendDetails& sendDetails() { return mSendDetails; }
    const SendDetails& sendDetails() const { return mSendDetails; }

    void setType(Type type);
    void setTimestamp(const QDateTime& timestamp);
    void setDeviceSerial(const QString& deviceSerial);
    void setCardUid(const QString& cardUid);
    void setUuid(const QString& uuid);
    void setVezarDbId(const QString& vezarDbId);
    void setErrorDetails(const QString& errorDetails);

    // The wire name, or an empty text for a value that has none.
    static QString typeToStr(Type type);
    // The type whose wire name matches regardless of case; Issuance for any other text.
    static Type strToType(const QString& text);
    static QString createUid();
    static Ptr create(Type type, const QString& deviceSerial, const QString& cardUid,
                      const QString& errorDetails);
    // The ErrorReport of a card no passage booked (one left in the machine, a
    // driver's card kept in the box): a record of its own, named by its uuid.
    static Ptr cardReport(const QString& deviceSerial, const QString& cardUid, const QString& errorDetails);
    // A copy of every field, its send details included, without a parent.
    Ptr clone() const;

    // "uuid (type=..., cardUid=..., created=...)", the form every log line uses.
    QString toString() const;
    // The body of the back office's transaction request.
    QJsonObject toJson() const;

private:
    Type mType = Issuance;
    QDateTime mTimestamp;
    QString mDeviceSerial;
    QString mCardUid;
    QString mUuid;
    QString mVezarDbId;
    QString mErrorDetails;
    SendDetails mSendDetails;
};

// The wire name of every type, in the order of the enumerators.
extern const QMap<Transaction::Type, QString> TransactionTypes;

} // namespace Backend
