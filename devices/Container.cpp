/*
 * Reads the JSON body of a container-code post into a DOZReading, for a camera of kind CCR. The
 * base class hands the body to the static read, which lets readPost check it and fill the shared
 * fields before it adds the container fields itself.
 */
#include "devices/Container.h"

#include "app/Utils.h"

Container::Container(const QUrl& url, QObject* parent)
    : DOZCamera(CCR, url, parent) {}

Container::~Container() = default;

bool Container::read(const QString& camera, const QByteArray& data,
                     const QSharedPointer<DOZReading>& reading) {
    log().info() << label(camera) << "Container::processData";
    const std::optional<QJsonObject> post = readPost(camera, data, reading);
    // The reading is still untouched here; the false makes finishReading report a parse error.
    if (!post)
        return false;
    const auto value = [&post](const char* key) {
        return post->value(QLatin1String(key));
    };

    // A key the post lacks becomes an empty text or 0 in the converters, so a partial post still
    // counts as a reading.
    reading->setContainerCode(toText(value("containercode")));
    reading->setConfidenceCode(toInt(value("confidencecode")));
    reading->setControlDigit(toInt(value("controldigit")));
    reading->setNumDigits(toInt(value("numdigits")));
    reading->setOwnerCity(toText(value("ownercity")));
    reading->setOwnerCode(toText(value("ownercode")));
    reading->setOwnerCompany(toText(value("ownercompany")));
    reading->setSerialCode(toText(value("serialcode")));
    reading->setSizeCode(toText(value("sizecode")));
    reading->setSizeTypeCode(toText(value("sizetypecode")));
    reading->setPatch(toBytes(value("patch")));

    log().info() << "Container : " << Utils::loggable(reading->containerCode())
                 << ", Date : " << reading->timestamp().toString(Qt::ISODate)
                 << ", Confidence : " << reading->confidence()
                 << ", Processingtime : " << reading->processingTime()
                 << ", SizeCode : " << Utils::loggable(reading->sizeCode())
                 << ", IP : " << Utils::loggable(reading->ip());
    return true;
}
