#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

class DOZReading;
class ZEDUd1Ediv;

// The data and the state of one vehicle passage. The terminal keeps one for its
// whole life and every passage reuses it; the passage engines alone write it.
// Each setter signals only a real change, so listeners (the screens, the
// terminal's readiness) can react to every signal they get.
class Session : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool result READ result WRITE setResult NOTIFY resultChanged)
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(QDateTime start READ start WRITE setStart NOTIFY startChanged)
    Q_PROPERTY(QDateTime end READ end WRITE setEnd NOTIFY endChanged)
    Q_PROPERTY(QString uuid READ uuid WRITE setUuid NOTIFY uuidChanged)
    Q_PROPERTY(QString type READ type WRITE setType NOTIFY typeChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString customsId READ customsId WRITE setCustomsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId WRITE setLocationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString cardId READ cardId WRITE setCardId NOTIFY cardIdChanged)
    Q_PROPERTY(bool cardReturned READ cardReturned WRITE setCardReturned NOTIFY cardReturnedChanged)
    Q_PROPERTY(bool buttonPressed READ buttonPressed WRITE setButtonPressed NOTIFY buttonPressedChanged)
    Q_PROPERTY(bool openSent READ openSent WRITE setOpenSent NOTIFY openSentChanged)
    Q_PROPERTY(bool boomReadUp READ boomReadUp WRITE setBoomReadUp NOTIFY boomReadUpChanged)

public:
    // Fixed underlying type: a value outside the list is still a value, named "Unknown".
    enum State : int {
        Stopped = 0,
        Idle = 1,
        DataCollect = 2,
        WaitUser = 3,
        Permission = 4,
        CardProcess = 5,
        WaitCollect = 6,
        Exit = 7,
        PostExit = 8,
        Error = 9
    };
    Q_ENUM(State)

    using Readings = QMap<QString, QSharedPointer<DOZReading>>;

    explicit Session(QObject* parent = nullptr);

    static QString stateToStr(Session::State state);

    State state() const { return mState; }
    bool result() const { return mResult; }
    QString error() const { return mError; }
    QDateTime start() const { return mStart; }
    QDateTime end() const { return mEnd; }
    QString uuid() const { return mUuid; }
    QString type() const { return mType; }
    QString deviceId() const { return mDeviceId; }
    QString customsId() const { return mCustomsId; }
    QString locationId() const { return mLocationId; }
    Readings readings() const { return mReadings; }
    QString cardId() const { return mCardId; }
    QSharedPointer<ZEDUd1Ediv> card() const { return mCard; }
    bool cardReturned() const { return mCardReturned; }
    bool buttonPressed() const { return mButtonPressed; }
    // An open command for the passage left the terminal: the controller may
    // have raised the boom, whatever it answered (an open refused for want of
    // a link is no open).
    bool openSent() const { return mOpenSent; }
    // A status word read after the passage's open showed the boom rising or
    // up. Until then the driver is not told to go, however far the passage
    // got: a controller that takes an open may still not move the boom.
    bool boomReadUp() const { return mBoomReadUp; }

    void setState(Session::State state);
    void setResult(bool result);
    void setError(const QString& error);
    void setStart(const QDateTime& start);
    void setEnd(const QDateTime& end);
    void setUuid(const QString& uuid);
    void setType(const QString& type);
    void setDeviceId(const QString& deviceId);
    void setCustomsId(const QString& customsId);
    void setLocationId(const QString& locationId);
    void setReadings(const Readings& readings);
    void setCardId(const QString& cardId);
    void setCard(const QSharedPointer<ZEDUd1Ediv>& card);
    void setCardReturned(bool cardReturned);
    void setButtonPressed(bool buttonPressed);
    void setOpenSent(bool openSent);
    void setBoomReadUp(bool boomReadUp);
    // The passage's record is on disk (reserved before its card moves or its
    // boom opens, or as it fails): it ends with a transaction, whatever comes.
    void setRecordReserved(bool reserved);
    bool recordReserved() const { return mRecordReserved; }

    // Past Idle: a vehicle is being handled, a failed passage included until it is closed.
    bool inProgress() const;
    // What the passage has taken on and must see through: a card (the driver's
    // taken in, or one issued), the driver's press, or its record on disk. A
    // passage that holds none of these has promised nobody anything: a stop may
    // end it at once, without a record and without an open.
    bool holdsCardOrPress() const { return mButtonPressed || mCard || mRecordReserved; }

    // The plate reading of the named camera; with no name the front camera's,
    // or the back camera's when the front one has none.
    QSharedPointer<DOZReading> alprReading(const QString& name) const;
    // The container reading of the named camera; with no name the first
    // camera's when it read a code, else whatever the second camera gave.
    QSharedPointer<DOZReading> ccrReading(const QString& name) const;
    // Every container camera's reading in camera-name order, null ones included.
    QList<QSharedPointer<DOZReading>> ccrReadings() const;

signals:
    // The new state is stored before this is emitted.
    void stateChanged(Session::State prev, Session::State curr);
    void readingsChanged();
    void resultChanged();
    void errorChanged();
    void startChanged();
    void endChanged();
    void uuidChanged();
    void typeChanged();
    void deviceIdChanged();
    void customsIdChanged();
    void locationIdChanged();
    void cardIdChanged();
    void cardReturnedChanged();
    void buttonPressedChanged();
    void openSentChanged();
    void boomReadUpChanged();

private:
    State mState = Stopped;
    bool mResult = false;
    QString mError;
    QDateTime mStart;
    QDateTime mEnd;
    QString mUuid;
    QString mType;
    QString mDeviceId;
    QString mCustomsId;
    QString mLocationId;
    Readings mReadings;
    QString mCardId;
    QSharedPointer<ZEDUd1Ediv> mCard;
    bool mCardReturned = false;
    bool mButtonPressed = false;
    bool mOpenSent = false;
    bool mBoomReadUp = false;
    bool mRecordReserved = false;
};
