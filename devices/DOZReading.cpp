#include "devices/DOZReading.h"

#include "devices/DOZCamera.h"

QSharedPointer<DOZReading> DOZReading::create(DOZCamera* camera) {
    return QSharedPointer<DOZReading>(new DOZReading(camera));
}

DOZReading::DOZReading(DOZCamera* camera)
    : QObject(nullptr)
    , mCamera(camera)
    , mCameraName(camera ? camera->type() : QString())
    , mTimestamp(QDateTime::currentDateTime())
    , mLocalTime(QTime::currentTime()) {}

DOZCamera* DOZReading::camera() const {
    return mCamera.data();
}

template <typename T>
void DOZReading::assign(T& field, const T& value, void (DOZReading::*changed)()) {
    if (field == value)
        return;
    field = value;
    emit(this->*changed)();
}

void DOZReading::setConfidence(const double& value) {
    assign(mConfidence, value, &DOZReading::confidenceChanged);
}
void DOZReading::setProcessingTime(const double& value) {
    assign(mProcessingTime, value, &DOZReading::processingTimeChanged);
}
void DOZReading::setImage(const QByteArray& value) {
    assign(mImage, value, &DOZReading::imageChanged);
}
void DOZReading::setPatch(const QByteArray& value) {
    assign(mPatch, value, &DOZReading::patchChanged);
}
void DOZReading::setPlateImage(const QByteArray& value) {
    assign(mPlateImage, value, &DOZReading::plateImageChanged);
}
void DOZReading::setTimestamp(const QDateTime& value) {
    // A null date-time equals only another null one.
    if (mTimestamp == value && mTimestamp.isNull() == value.isNull())
        return;
    mTimestamp = value;
    emit timestampChanged();
}
void DOZReading::setConfidenceCode(const int& value) {
    assign(mConfidenceCode, value, &DOZReading::confidenceCodeChanged);
}
void DOZReading::setControlDigit(const int& value) {
    assign(mControlDigit, value, &DOZReading::controlDigitChanged);
}
void DOZReading::setDirection(const int& value) {
    assign(mDirection, value, &DOZReading::directionChanged);
}
void DOZReading::setNumDigits(const int& value) {
    assign(mNumDigits, value, &DOZReading::numDigitsChanged);
}
void DOZReading::setSignalEd(const int& value) {
    assign(mSignalEd, value, &DOZReading::signalEdChanged);
}
void DOZReading::setTag(const int& value) {
    assign(mTag, value, &DOZReading::tagChanged);
}
void DOZReading::setVehicleSpeed(const int& value) {
    assign(mVehicleSpeed, value, &DOZReading::vehicleSpeedChanged);
}
void DOZReading::setCategory(const QString& value) {
    assign(mCategory, value, &DOZReading::categoryChanged);
}
void DOZReading::setContainerCode(const QString& value) {
    assign(mContainerCode, value, &DOZReading::containerCodeChanged);
}
void DOZReading::setCountry(const QString& value) {
    assign(mCountry, value, &DOZReading::countryChanged);
}
void DOZReading::setCountryCode(const QString& value) {
    assign(mCountryCode, value, &DOZReading::countryCodeChanged);
}
void DOZReading::setDirectionStr(const QString& value) {
    assign(mDirectionStr, value, &DOZReading::directionStrChanged);
}
void DOZReading::setId(const QString& value) {
    assign(mId, value, &DOZReading::idChanged);
}
void DOZReading::setImageId(const QString& value) {
    assign(mImageId, value, &DOZReading::imageIdChanged);
}
void DOZReading::setIp(const QString& value) {
    assign(mIp, value, &DOZReading::ipChanged);
}
void DOZReading::setOwnerCity(const QString& value) {
    assign(mOwnerCity, value, &DOZReading::ownerCityChanged);
}
void DOZReading::setOwnerCode(const QString& value) {
    assign(mOwnerCode, value, &DOZReading::ownerCodeChanged);
}
void DOZReading::setOwnerCompany(const QString& value) {
    assign(mOwnerCompany, value, &DOZReading::ownerCompanyChanged);
}
void DOZReading::setPlate(const QString& value) {
    assign(mPlate, value, &DOZReading::plateChanged);
}
void DOZReading::setSerialCode(const QString& value) {
    assign(mSerialCode, value, &DOZReading::serialCodeChanged);
}
void DOZReading::setSizeCode(const QString& value) {
    assign(mSizeCode, value, &DOZReading::sizeCodeChanged);
}
void DOZReading::setSizeTypeCode(const QString& value) {
    assign(mSizeTypeCode, value, &DOZReading::sizeTypeCodeChanged);
}
void DOZReading::setState(const QString& value) {
    assign(mState, value, &DOZReading::stateChanged);
}
void DOZReading::setType(const QString& value) {
    assign(mType, value, &DOZReading::typeChanged);
}
void DOZReading::setVehicleClass(const QString& value) {
    assign(mVehicleClass, value, &DOZReading::vehicleClassChanged);
}
void DOZReading::setVehicleColor(const QString& value) {
    assign(mVehicleColor, value, &DOZReading::vehicleColorChanged);
}
void DOZReading::setVehicleMake(const QString& value) {
    assign(mVehicleMake, value, &DOZReading::vehicleMakeChanged);
}
void DOZReading::setVehicleModel(const QString& value) {
    assign(mVehicleModel, value, &DOZReading::vehicleModelChanged);
}
void DOZReading::setLocalTime(const QTime& value) {
    if (mLocalTime == value && mLocalTime.isNull() == value.isNull())
        return;
    mLocalTime = value;
    emit localTimeChanged();
}

bool DOZReading::isPlate() const {
    // The reading's own name first: it stays when the camera is gone.
    const QString& name = mType.isEmpty() ? mCameraName : mType;
    return name.contains(QLatin1String("alpr"));
}

QString DOZReading::toString() const {
    const QString confidence = QString::number(mConfidence, 'g', 6);
    if (isPlate()) {
        return QStringLiteral(
                   "%1 (confidence=%2, country=%3, vehicleClass=%4, vehicleMake=%5, vehicleColor=%6)")
            .arg(mPlate, confidence, mCountry, mVehicleClass, mVehicleMake, mVehicleColor);
    }
    return QStringLiteral("%1 (confidence=%2, sizeCode=%3)").arg(mContainerCode, confidence, mSizeCode);
}

QJsonObject DOZReading::toJson() const {
    // Qt's ISO form stops at the second and adds a zone only when the date-time has one.
    const QString timestamp = mTimestamp.isValid() ? mTimestamp.toString(Qt::ISODate) : QString();
    QJsonObject json;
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
