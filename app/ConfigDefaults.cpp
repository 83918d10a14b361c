/*
 * Builds the default settings from one literal list and hands out a single shared map of them. The
 * list is a sequence of key and value pairs, which buildDefaults() turns into a map sorted by key;
 * configDefaults() runs it once and returns the same map from then on. The values are stored as
 * written, without any check.
 */
#include "app/ConfigDefaults.h"

#include <QPair>
#include <QVector>

namespace {

QVariantMap buildDefaults() {
    // Keeps a key without a built-in value typed as text: a QVariant made from an empty QString
    // still holds a QString, while a default-constructed QVariant has no type.
    const QString empty;
    // The type of the literal becomes the type of the setting: 1883 is stored as an int, true as a
    // bool. A number put in quotes would become text.
    const QVector<QPair<QString, QVariant>> pairs{
        {"log/level", 2},
        {"log/syslog", true},
        {"log/stderr", false},
        {"log/color", false},

        {"mqtt/host", QString("localhost")},
        {"mqtt/port", 1883},
        {"mqtt/username", empty},
        {"mqtt/password", empty},
        {"mqtt/base", QString("deva/ui")},

        {"gui/settingsPin", QString("7391")},
        {"gui/showCursor", true},
        {"gui/locale", QString("el_GR")},
        {"gui/displayOffMin", 3},
        {"gui/shutdownDelaySec", 60},
        {"gui/showErrorDesc", false},
        {"gui/screenSaverBg", QString("black")},
        {"gui/screenSaverImg", QString("qrc:/qml/images/Icons/diro-logo-top-gr.svg")},

        {"topics/update", QString("deva/update")},
        {"topics/inspector", QString("deva/inspector")},
        {"topics/network", QString("deva/network")},
        {"topics/rfid", QString("deva/rfid")},
        {"topics/dispenser", QString("deva/dispenser")},

        {"cameras/alpr1", empty},
        {"cameras/alpr2", empty},
        {"cameras/ccr1", empty},
        {"cameras/ccr2", empty},
        {"cameras/serverPort", 8000},
        {"cameras/numberOfRetries", 3},
        {"cameras/triggerDelayMsec", 0},
        {"cameras/responseTimeoutMsec", 5000},
        {"cameras/statusIntervalMsec", 60000},
        {"cameras/settingsFile", QString("./cameraSettings.json")},

        {"barrier/url", empty},
        {"barrier/timeout", 1000},
        {"barrier/retries", 3},
        {"barrier/unitId", 1},

        {"card-bo/url", empty},
        {"card-bo/pubCert", QString("/opt/certs/device.crt")},
        {"card-bo/privKey", QString("/opt/certs/device.key")},
        {"card-bo/rootCA", QString("/opt/certs/rootCA.crt")},
        {"card-bo/ignoreSslErrors", true},
        {"card-bo/hbIntervalSec", 60},
        {"card-bo/hbPolicy", QString("on-change")},
        {"card-bo/respTimeoutMsec", 5000},

        {"terminal/deviceId", QString("/etc/serialnumber")},
        {"terminal/customsId", QString("/etc/customsId")},
        {"terminal/locationId", QString("/etc/locationId")},
        {"terminal/collectTimeoutSec", 60},
        {"terminal/storageBoxCapacity", 250},
        {"terminal/cardReturnMode", QString("auto")},
        // How long the boom may stay open with the lane clear before the terminal closes it.
        {"terminal/exitTimeoutSec", 120},
        // How long the loop must stay free before a truck that left its card counts as gone.
        {"terminal/leftGraceSec", 3},

        {"esb/responseTimeoutMsec", 5000},
        {"esb/hbIntervalSec", 60},
        {"esb/ignoreSslErrors", true},
        {"esb/url", empty},

        {"local/url", empty},
        {"local/responseTimeoutMsec", 1000},
        {"local/scaleId", empty},
        {"local/ignoreSslErrors", false},

        {"zone/terminal", empty},
        {"zone/occupancyTimeoutMin", 5},
    };

    QVariantMap table;
    // insert() replaces, so of two entries with the same key the later one would win without a
    // message.
    for (const auto& pair : pairs)
        table.insert(pair.first, pair.second);
    return table;
}

} // namespace

const QVariantMap& configDefaults() {
    // Initialised by the first call; threads calling at the same time wait for that one build. The
    // map is shared, so a caller that needs a changed table works on its own copy.
    static const QVariantMap table = buildDefaults();
    return table;
}
