/*
 * Holds the data of one camera recognition as a Qt object that signals its changes, and renders it
 * as a log line or as JSON. A reading starts with the current time and a copy of the camera's
 * name, and is then filled through its setters. isPlate() chooses between the plate form and the
 * container form for both toString() and toJson(), so the type should be set before either is
 * called. Both outputs draw only on the reading's own fields and never go through the camera
 * pointer, so they still work once the camera is gone.
 */
#include "devices/DOZReading.h"

#include "app/Assign.h"
#include "app/Utils.h"
#include "devices/DOZCamera.h"

// The shared pointer is the owner, which is why the constructor gives QObject no parent: a parent
// would delete the reading a second time.
QSharedPointer<DOZReading> DOZReading::create(DOZCamera* camera) {
    return QSharedPointer<DOZReading>(new DOZReading(camera));
}

// The name is copied here, so a later change of the camera's type text does not reach this
// reading. A null camera is accepted and leaves the name empty. Date-time and time of day come
// from two separate clock calls and may differ slightly.
DOZReading::DOZReading(DOZCamera* camera)
    : QObject(nullptr)
    , mCamera(camera)
    , mCameraName(camera ? camera->type() : QString())
    , mTimestamp(QDateTime::currentDateTime())
    , mLocalTime(QTime::currentTime()) {}

// Null when the reading was created without a camera, so callers must check the result before
// using it.
DOZCamera* DOZReading::camera() const {
    return mCamera.data();
}

// This setter and its siblings hand the field, the new value and the matching change signal to one
// shared helper. A new property should follow the same pattern, so that its listeners are told.
void DOZReading::setConfidence(const double& value) {
    setAndNotify(this, mConfidence, value, &DOZReading::confidenceChanged);
}
void DOZReading::setProcessingTime(const double& value) {
    setAndNotify(this, mProcessingTime, value, &DOZReading::processingTimeChanged);
}
// The image setters fill data that neither toString() nor toJson() puts out; whoever needs the
// pictures has to read them from the reading itself.
void DOZReading::setImage(const QByteArray& value) {
    setAndNotify(this, mImage, value, &DOZReading::imageChanged);
}
void DOZReading::setPatch(const QByteArray& value) {
    setAndNotify(this, mPatch, value, &DOZReading::patchChanged);
}
void DOZReading::setPlateImage(const QByteArray& value) {
    setAndNotify(this, mPlateImage, value, &DOZReading::plateImageChanged);
}
// Written out because equality alone does not decide here: both the value and its nullness must
// match before the call is ignored, so a step between null and a real time is stored and
// signalled.
void DOZReading::setTimestamp(const QDateTime& value) {
    // A null date-time equals only another null one.
    if (mTimestamp == value && mTimestamp.isNull() == value.isNull())
        return;
    // Stored before the signal, so that a directly connected slot already reads the new time.
    mTimestamp = value;
    emit timestampChanged();
}
void DOZReading::setConfidenceCode(const int& value) {
    setAndNotify(this, mConfidenceCode, value, &DOZReading::confidenceCodeChanged);
}
void DOZReading::setControlDigit(const int& value) {
    setAndNotify(this, mControlDigit, value, &DOZReading::controlDigitChanged);
}
// This number is what toJson() writes as the direction; the text set by setDirectionStr() appears
// in neither output.
void DOZReading::setDirection(const int& value) {
    setAndNotify(this, mDirection, value, &DOZReading::directionChanged);
}
void DOZReading::setNumDigits(const int& value) {
    setAndNotify(this, mNumDigits, value, &DOZReading::numDigitsChanged);
}
void DOZReading::setSignalEd(const int& value) {
    setAndNotify(this, mSignalEd, value, &DOZReading::signalEdChanged);
}
void DOZReading::setTag(const int& value) {
    setAndNotify(this, mTag, value, &DOZReading::tagChanged);
}
void DOZReading::setVehicleSpeed(const int& value) {
    setAndNotify(this, mVehicleSpeed, value, &DOZReading::vehicleSpeedChanged);
}
void DOZReading::setCategory(const QString& value) {
    setAndNotify(this, mCategory, value, &DOZReading::categoryChanged);
}
void DOZReading::setContainerCode(const QString& value) {
    setAndNotify(this, mContainerCode, value, &DOZReading::containerCodeChanged);
}
// The country text goes to the log line, while the JSON "country" key takes the value of
// setCountryCode().
void DOZReading::setCountry(const QString& value) {
    setAndNotify(this, mCountry, value, &DOZReading::countryChanged);
}
void DOZReading::setCountryCode(const QString& value) {
    setAndNotify(this, mCountryCode, value, &DOZReading::countryCodeChanged);
}
void DOZReading::setDirectionStr(const QString& value) {
    setAndNotify(this, mDirectionStr, value, &DOZReading::directionStrChanged);
}
void DOZReading::setId(const QString& value) {
    setAndNotify(this, mId, value, &DOZReading::idChanged);
}
void DOZReading::setImageId(const QString& value) {
    setAndNotify(this, mImageId, value, &DOZReading::imageIdChanged);
}
void DOZReading::setIp(const QString& value) {
    setAndNotify(this, mIp, value, &DOZReading::ipChanged);
}
void DOZReading::setOwnerCity(const QString& value) {
    setAndNotify(this, mOwnerCity, value, &DOZReading::ownerCityChanged);
}
void DOZReading::setOwnerCode(const QString& value) {
    setAndNotify(this, mOwnerCode, value, &DOZReading::ownerCodeChanged);
}
void DOZReading::setOwnerCompany(const QString& value) {
    setAndNotify(this, mOwnerCompany, value, &DOZReading::ownerCompanyChanged);
}
void DOZReading::setPlate(const QString& value) {
    setAndNotify(this, mPlate, value, &DOZReading::plateChanged);
}
void DOZReading::setSerialCode(const QString& value) {
    setAndNotify(this, mSerialCode, value, &DOZReading::serialCodeChanged);
}
void DOZReading::setSizeCode(const QString& value) {
    setAndNotify(this, mSizeCode, value, &DOZReading::sizeCodeChanged);
}
void DOZReading::setSizeTypeCode(const QString& value) {
    setAndNotify(this, mSizeTypeCode, value, &DOZReading::sizeTypeCodeChanged);
}
void DOZReading::setState(const QString& value) {
    setAndNotify(this, mState, value, &DOZReading::stateChanged);
}
// A non-empty type overrides the camera name in isPlate(), so setting it can switch the reading
// between the plate and the container form.
void DOZReading::setType(const QString& value) {
    setAndNotify(this, mType, value, &DOZReading::typeChanged);
}
void DOZReading::setVehicleClass(const QString& value) {
    setAndNotify(this, mVehicleClass, value, &DOZReading::vehicleClassChanged);
}
void DOZReading::setVehicleColor(const QString& value) {
    setAndNotify(this, mVehicleColor, value, &DOZReading::vehicleColorChanged);
}
void DOZReading::setVehicleMake(const QString& value) {
    setAndNotify(this, mVehicleMake, value, &DOZReading::vehicleMakeChanged);
}
void DOZReading::setVehicleModel(const QString& value) {
    setAndNotify(this, mVehicleModel, value, &DOZReading::vehicleModelChanged);
}
// Same double test as in setTimestamp(). The two fields are independent: setting one does not
// adjust the other.
void DOZReading::setLocalTime(const QTime& value) {
    if (mLocalTime == value && mLocalTime.isNull() == value.isNull())
        return;
    mLocalTime = value;
    emit localTimeChanged();
}

// The match is case-sensitive and may lie anywhere in the name: "alpr-2" is a plate, "ALPR" is
// not. With type "ccr" and camera name "alpr" the type wins and the answer is false. When both are
// empty the reading counts as a container.
bool DOZReading::isPlate() const {
    // The reading's own name first: it stays when the camera is gone.
    const QString& name = mType.isEmpty() ? mCameraName : mType;
    return name.contains(QLatin1String("alpr"));
}

QString DOZReading::toString() const {
    // Six significant digits at most, without trailing zeros: 0.98765432 becomes "0.987654" and
    // 97.5 stays "97.5".
    const QString confidence = QString::number(mConfidence, 'g', 6);
    if (isPlate()) {
        // All values go into one arg() call, which replaces the markers in a single pass. With
        // chained calls, a posted text containing "%2" would itself be taken for a marker.
        return QStringLiteral(
                   "%1 (confidence=%2, country=%3, vehicleClass=%4, vehicleMake=%5, vehicleColor=%6)")
            .arg(Utils::loggable(mPlate), confidence, Utils::loggable(mCountry),
                 Utils::loggable(mVehicleClass), Utils::loggable(mVehicleMake),
                 Utils::loggable(mVehicleColor));
    }
    return QStringLiteral("%1 (confidence=%2, sizeCode=%3)")
        .arg(Utils::loggable(mContainerCode), confidence, Utils::loggable(mSizeCode));
}

// The keys depend on isPlate(), so a consumer finds either "plate" or "container", never both. An
// invalid timestamp is written as an empty string, which keeps the key present.
QJsonObject DOZReading::toJson() const {
    // Qt's ISO form stops at the second and adds a zone only when the date-time has one.
    const QString timestamp = mTimestamp.isValid() ? mTimestamp.toString(Qt::ISODate) : QString();
    QJsonObject json;
    // The reading's own type as it stands: it can be empty even though the camera name then
    // decided which form follows.
    json.insert(QStringLiteral("type"), mType);
    if (isPlate()) {
        json.insert(QStringLiteral("plate"), mPlate);
        json.insert(QStringLiteral("confidence"), mConfidence);
        json.insert(QStringLiteral("timestamp"), timestamp);
        json.insert(QStringLiteral("direction"), mDirection);
        json.insert(QStringLiteral("country"), mCountryCode);
        json.insert(QStringLiteral("vehicleSpeed"), mVehicleSpeed);
        json.insert(QStringLiteral("vehicleClass"), mVehicleClass);
        json.insert(QStringLiteral("vehicleColor"), mVehicleColor);
        json.insert(QStringLiteral("vehicleMake"), mVehicleMake);
        json.insert(QStringLiteral("vehicleModel"), mVehicleModel);
        return json;
    }
    json.insert(QStringLiteral("container"), mContainerCode);
    json.insert(QStringLiteral("confidence"), mConfidence);
    json.insert(QStringLiteral("timestamp"), timestamp);
    json.insert(QStringLiteral("ownerCity"), mOwnerCity);
    json.insert(QStringLiteral("ownerCode"), mOwnerCode);
    json.insert(QStringLiteral("ownerCompany"), mOwnerCompany);
    json.insert(QStringLiteral("serialCode"), mSerialCode);
    json.insert(QStringLiteral("sizeCode"), mSizeCode);
    json.insert(QStringLiteral("sizeTypeCode"), mSizeTypeCode);
    return json;
}

// Goes through the setters so that listeners hear of the emptied fields. The timestamp becomes
// null, not the current time as in a new reading, so toJson() then writes it as empty. Fields not
// listed keep their values; among them is the type, so isPlate() answers as before.
void DOZReading::clearValues() {
    setPlate(QString());
    setId(QString());
    setCountry(QString());
    setVehicleMake(QString());
    setVehicleModel(QString());
    setVehicleColor(QString());
    setImageId(QString());
    setTimestamp(QDateTime());
    setIp(QString());
    setContainerCode(QString());
    setSizeCode(QString());
}

// The camera property's meta-type needs the complete camera class.
#include "moc_DOZReading.cpp"
