/*
 * Turns one post from a number-plate camera into the fields of a shared DOZReading. readPost first
 * yields the JSON object or nothing; each wanted key is then converted to a number, text, bytes or
 * time and stored in the reading, and a summary is logged. A false result means that readPost gave
 * no object and none of the plate fields were set here.
 */
#include "devices/Plate.h"

#include "app/Utils.h"

Plate::Plate(const QUrl& url, QObject* parent)
    : DOZCamera(ALPR, url, parent) {}

Plate::~Plate() = default;

bool Plate::read(const QString& camera, const QByteArray& data, const QSharedPointer<DOZReading>& reading) {
    log().info() << label(camera) << "Plate::processData";
    const std::optional<QJsonObject> post = readPost(camera, data, reading);
    if (!post)
        return false;
    // Keys are matched exactly, case included: "plateImage" has a capital where "imageid" has
    // none. A missing key gives an undefined JSON value, which goes to the converter like any
    // other.
    const auto value = [&post](const char* key) {
        return post->value(QLatin1String(key));
    };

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
    reading->setPlate(toText(value("plate")));
    reading->setState(toText(value("state")));
    reading->setVehicleClass(toText(value("class")));
    reading->setVehicleColor(toText(value("color")));
    reading->setVehicleMake(toText(value("make")));
    reading->setVehicleModel(toText(value("model")));
    reading->setPlateImage(toBytes(value("plateImage")));
    reading->setLocalTime(toTime(value("localtime")));

    // The confidence and IP address logged here are not among the fields set above.
    log().info() << "Plate : " << Utils::loggable(reading->plate())
                 << ", Country : " << Utils::loggable(reading->country())
                 << ", Country Code : " << Utils::loggable(reading->countryCode())
                 << ", Confidence : " << reading->confidence() << ", Direction : " << reading->direction()
                 << ", Directionstr : " << Utils::loggable(reading->directionStr())
                 << ", Id : " << Utils::loggable(reading->id())
                 << ", Imageid : " << Utils::loggable(reading->imageId())
                 << ", IP : " << Utils::loggable(reading->ip());
    return true;
}
