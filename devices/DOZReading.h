/*
 * Holds the values of a plate reading and of a container-code reading side by side in one object,
 * so the same type serves both kinds and the fields of the other kind can simply stay at their
 * defaults. A caller obtains the object from `create`, passes values in through the setters and
 * takes them back through the getters. Eight of the values are also Qt properties without a WRITE
 * function, so QML can show them but not assign them. The class holds no lock, so filling has to
 * be finished before another thread reads.
 */
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>
#include <QTime>

// The forward declaration is enough while this header only stores and passes pointers. Code that
// uses the camera's members needs the full class definition.
class DOZCamera;

// One reading of one recognition camera: a plate reading of a plate camera or a
// container-code reading of a container-code camera. Made only by `create`, filled
// once by its camera's parser, then only read.
//
// The camera is not owned and may be deleted by a rebuild of the cameras while
// the reading is still held (session, results map): the pointer is guarded and
// becomes null, and the reading's kind does not depend on it.
class DOZReading : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString containerCode READ containerCode NOTIFY containerCodeChanged)
    Q_PROPERTY(QString sizeCode READ sizeCode NOTIFY sizeCodeChanged)
    Q_PROPERTY(QString country READ country NOTIFY countryChanged)
    Q_PROPERTY(QString plate READ plate NOTIFY plateChanged)
    Q_PROPERTY(QString vehicleColor READ vehicleColor NOTIFY vehicleColorChanged)
    Q_PROPERTY(QString vehicleMake READ vehicleMake NOTIFY vehicleMakeChanged)
    Q_PROPERTY(QString vehicleModel READ vehicleModel NOTIFY vehicleModelChanged)
    Q_PROPERTY(DOZCamera* camera READ camera NOTIFY cameraChanged)

public:
    using Ptr = QSharedPointer<DOZReading>;

    // The shared pointer owns the reading. Don't delete the raw pointer or give the reading a
    // QObject parent, since either would lead to a second deletion. Keep a `Ptr` for as long as a
    // raw pointer or a reference taken from the reading is in use.
    static QSharedPointer<DOZReading> create(DOZCamera* camera);

    // Test the result for null at each use instead of storing the raw pointer, because only the
    // guarded member is cleared when the camera is destroyed. Unwrapping that member casts from
    // QObject, which needs the complete camera type, so the body can't stand inline here as the
    // other getters do.
    DOZCamera* camera() const;
    // This getter and those below return references to the members, not copies. A reference dies
    // with the reading and shows any later change to the field, so take a copy of a value that
    // must outlive the reading. Copying an image is cheap, as QByteArray shares its data until one
    // side is modified.
    const double& confidence() const { return mConfidence; }
    const double& processingTime() const { return mProcessingTime; }
    const QByteArray& image() const { return mImage; }
    const QByteArray& patch() const { return mPatch; }
    const QByteArray& plateImage() const { return mPlateImage; }
    const QDateTime& timestamp() const { return mTimestamp; }
    const int& confidenceCode() const { return mConfidenceCode; }
    const int& controlDigit() const { return mControlDigit; }
    const int& direction() const { return mDirection; }
    const int& numDigits() const { return mNumDigits; }
    const int& signalEd() const { return mSignalEd; }
    const int& tag() const { return mTag; }
    const int& vehicleSpeed() const { return mVehicleSpeed; }
    const QString& category() const { return mCategory; }
    const QString& containerCode() const { return mContainerCode; }
    const QString& country() const { return mCountry; }
    const QString& countryCode() const { return mCountryCode; }
    const QString& directionStr() const { return mDirectionStr; }
    const QString& id() const { return mId; }
    const QString& imageId() const { return mImageId; }
    const QString& ip() const { return mIp; }
    const QString& ownerCity() const { return mOwnerCity; }
    const QString& ownerCode() const { return mOwnerCode; }
    const QString& ownerCompany() const { return mOwnerCompany; }
    const QString& plate() const { return mPlate; }
    const QString& serialCode() const { return mSerialCode; }
    const QString& sizeCode() const { return mSizeCode; }
    const QString& sizeTypeCode() const { return mSizeTypeCode; }
    const QString& state() const { return mState; }
    const QString& type() const { return mType; }
    const QString& vehicleClass() const { return mVehicleClass; }
    const QString& vehicleColor() const { return mVehicleColor; }
    const QString& vehicleMake() const { return mVehicleMake; }
    const QString& vehicleModel() const { return mVehicleModel; }
    const QTime& localTime() const { return mLocalTime; }

    void setConfidence(const double& value);
    void setProcessingTime(const double& value);
    void setImage(const QByteArray& value);
    void setPatch(const QByteArray& value);
    void setPlateImage(const QByteArray& value);
    void setTimestamp(const QDateTime& value);
    void setConfidenceCode(const int& value);
    void setControlDigit(const int& value);
    void setDirection(const int& value);
    void setNumDigits(const int& value);
    void setSignalEd(const int& value);
    void setTag(const int& value);
    void setVehicleSpeed(const int& value);
    void setCategory(const QString& value);
    void setContainerCode(const QString& value);
    void setCountry(const QString& value);
    void setCountryCode(const QString& value);
    void setDirectionStr(const QString& value);
    void setId(const QString& value);
    void setImageId(const QString& value);
    void setIp(const QString& value);
    void setOwnerCity(const QString& value);
    void setOwnerCode(const QString& value);
    void setOwnerCompany(const QString& value);
    void setPlate(const QString& value);
    void setSerialCode(const QString& value);
    void setSizeCode(const QString& value);
    void setSizeTypeCode(const QString& value);
    void setState(const QString& value);
    void setType(const QString& value);
    void setVehicleClass(const QString& value);
    void setVehicleColor(const QString& value);
    void setVehicleMake(const QString& value);
    void setVehicleModel(const QString& value);
    void setLocalTime(const QTime& value);

    // A plate reading when the camera's name contains "alpr", else a container reading.
    bool isPlate() const;
    QString toString() const;
    QJsonObject toJson() const;
    void clearValues();

signals:
    // A camera's destruction clears the guarded pointer without emitting this signal by itself, so
    // a QML binding on `camera` isn't re-evaluated by the deletion alone.
    void cameraChanged();
    // No property names this signal as its NOTIFY, so bindings don't follow it and a listener has
    // to connect to it explicitly.
    void categoryChanged();
    void confidenceChanged();
    void confidenceCodeChanged();
    void containerCodeChanged();
    void controlDigitChanged();
    void countryChanged();
    void countryCodeChanged();
    void directionChanged();
    void directionStrChanged();
    void idChanged();
    void imageChanged();
    void imageIdChanged();
    void ipChanged();
    void localTimeChanged();
    void numDigitsChanged();
    void ownerCityChanged();
    void ownerCodeChanged();
    void ownerCompanyChanged();
    void patchChanged();
    void plateChanged();
    void plateImageChanged();
    void processingTimeChanged();
    void serialCodeChanged();
    void signalEdChanged();
    void sizeCodeChanged();
    void sizeTypeCodeChanged();
    void stateChanged();
    void tagChanged();
    void timestampChanged();
    void typeChanged();
    void vehicleClassChanged();
    void vehicleColorChanged();
    void vehicleMakeChanged();
    void vehicleModelChanged();
    void vehicleSpeedChanged();

private:
    // Being private, it is reachable from the static `create` but not from QSharedPointer's own
    // `create`, which would construct the object from outside the class.
    explicit DOZReading(DOZCamera* camera);

    // Guards against a dangling pointer but doesn't keep the camera alive.
    QPointer<DOZCamera> mCamera;
    // The camera's name when the reading was made: the kind of a reading that is
    // not filled yet, whose own `type` is still empty.
    QString mCameraName;
    // The numbers need these initialisers, as they would otherwise start indeterminate. A 0 can
    // therefore mean either a value not set or a real zero.
    double mConfidence = 0;
    double mProcessingTime = 0;
    QByteArray mImage;
    QByteArray mPatch;
    QByteArray mPlateImage;
    // Starts invalid, so `isValid()` tells whether a time was set.
    QDateTime mTimestamp;
    int mConfidenceCode = 0;
    int mControlDigit = 0;
    int mDirection = 0;
    int mNumDigits = 0;
    int mSignalEd = 0;
    int mTag = 0;
    int mVehicleSpeed = 0;
    // The strings start null, which `isEmpty()` also reports as true. A string set to "" is empty
    // but not null, so `isEmpty()` covers both cases.
    QString mCategory;
    QString mContainerCode;
    QString mCountry;
    QString mCountryCode;
    QString mDirectionStr;
    QString mId;
    QString mImageId;
    QString mIp;
    QString mOwnerCity;
    QString mOwnerCode;
    QString mOwnerCompany;
    QString mPlate;
    QString mSerialCode;
    QString mSizeCode;
    QString mSizeTypeCode;
    QString mState;
    QString mType;
    QString mVehicleClass;
    QString mVehicleColor;
    QString mVehicleMake;
    QString mVehicleModel;
    // Starts null, which differs from midnight: `QTime()` is invalid, while `QTime(0, 0)` is a
    // valid 00:00.
    QTime mLocalTime;
};
