#include "devices/Plate.h"

#include <QJsonDocument>
#include <QJsonObject>

Plate::Plate(const QUrl& url, QObject* parent)
    : DOZCamera(ALPR, url, parent) {}

Plate::~Plate() = default;

bool Plate::processData(const QByteArray& data, const QSharedPointer<DOZReading>& reading) {
    log().info() << label() << "Plate::processData";
    const QJsonDocument document = QJsonDocument::fromJson(data);
    if (!document.isObject())
        return false;
    const QJsonObject post = document.object();
    const auto value = [&post](const char* key) {
        return post.value(QLatin1String(key));
    };

    reading->setTimestamp(toDateTime(value("timestamp")));
    reading->setConfidence(toDouble(value("confidence")));
    reading->setProcessingTime(toDouble(value("processingtime")));
    reading->setDirection(toInt(value("direction")));
    reading->setSignalEd(toInt(value("signaled")));
    reading->setTag(toInt(value("tag")));
    reading->setVehicleSpeed(toInt(value("speed")));
    reading->setCategory(toText(value("category")));
    reading->setCountry(toText(value("country")));
    reading->setCountryCode(toText(value("countrycode")));
    reading->setDirectionStr(toText(value("directionstr")));
    reading->setId(toText(value("id")));
    reading->setImageId(toText(value("imageid")));
    reading->setIp(toText(value("ip")));
    reading->setPlate(toText(value("plate")));
    reading->setState(toText(value("state")));
    reading->setVehicleClass(toText(value("class")));
    reading->setVehicleColor(toText(value("color")));
    reading->setVehicleMake(toText(value("make")));
    reading->setVehicleModel(toText(value("model")));
    reading->setImage(toBytes(value("image")));
    reading->setPlateImage(toBytes(value("plateImage")));
    reading->setLocalTime(toTime(value("localtime")));
    reading->setType(type());

    log().info() << "Plate : " << reading->plate() << ", Country : " << reading->country()
                 << ", Country Code : " << reading->countryCode()
                 << ", Confidence : " << reading->confidence() << ", Direction : " << reading->direction()
                 << ", Directionstr : " << reading->directionStr() << ", Id : " << reading->id()
                 << ", Imageid : " << reading->imageId() << ", IP : " << reading->ip();
    return true;
}
