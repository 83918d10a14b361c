#include "app/Utils.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <cmath>
#include <random>

namespace Utils {

QString levelToStr(int percent) {
    if (percent < 10)
        return QStringLiteral("EMPTY");
    if (percent < 25)
        return QStringLiteral("LOW");
    if (percent < 75)
        return QStringLiteral("OK");
    if (percent < 90)
        return QStringLiteral("ALMOST_FULL");
    return QStringLiteral("FULL");
}

QJsonValue strToJson(const QString& text, const QStringList& nullMarkers) {
    if (text.isEmpty() || nullMarkers.contains(text, Qt::CaseSensitive))
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(text);
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

QString loggable(const QString& text) {
    constexpr int MaxShown = 200;
    QString shown;
    for (const QChar c : text.left(MaxShown)) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    if (text.size() > MaxShown)
        shown += QStringLiteral("... (%1 characters)").arg(text.size());
    return shown;
}

namespace {

// The steps every payload shares: the text up to its zero byte and the document
// in it. False when there is nothing further to read: a blank text (marked
// empty) or one that is no JSON (the reason in the result).
bool readJsonDocument(const QByteArray& payload, JsonPayload& result, QJsonDocument& document) {
    const int nul = payload.indexOf('\0');
    const QByteArray bytes = nul < 0 ? payload : payload.left(nul);
    result.text = QString::fromUtf8(bytes);
    if (bytes.trimmed().isEmpty()) {
        result.empty = true;
        return false;
    }
    QJsonParseError parseError{};
    // Through the text: bytes that are not UTF-8 become replacement characters
    // instead of failing the whole payload.
    document = QJsonDocument::fromJson(result.text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = parseError.errorString();
        return false;
    }
    return true;
}

} // namespace

JsonPayload readJsonObject(const QByteArray& payload) {
    JsonPayload result;
    QJsonDocument document;
    if (!readJsonDocument(payload, result, document))
        return result;
    if (!document.isObject())
        result.error = QStringLiteral("not a JSON object");
    else
        result.object = document.object();
    return result;
}

JsonPayload readJsonArray(const QByteArray& payload) {
    JsonPayload result;
    QJsonDocument document;
    if (!readJsonDocument(payload, result, document))
        return result;
    if (!document.isArray())
        result.error = QStringLiteral("not a JSON array");
    else
        result.array = document.array();
    return result;
}

QJsonValue dateToJson(const QDateTime& dateTime) {
    if (dateTime.isNull())
        return QJsonValue(QJsonValue::Null);
    return QJsonValue(dateTime.toString(Qt::ISODate));
}

namespace {

std::mt19937& generator() {
    static std::mt19937 engine{std::random_device{}()};
    return engine;
}

// Marsaglia's polar method; the second value of each pair is dropped.
double normal(double mean, double deviation) {
    std::mt19937& engine = generator();
    double y = 0.0;
    double s = 0.0;
    do {
        const double u = std::generate_canonical<double, 53>(engine);
        const double v = std::generate_canonical<double, 53>(engine);
        const double x = 2.0 * u - 1.0;
        y = 2.0 * v - 1.0;
        s = x * x + y * y;
    } while (s > 1.0 || s == 0.0);
    return mean + deviation * y * std::sqrt(-2.0 * std::log(s) / s);
}

} // namespace

int random(int min, int max) {
    const double mean = (double(min) + double(max)) / 2.0;
    const double deviation = (double(max) - double(min)) / 6.0;
    const double rounded = std::round(normal(mean, deviation));
    return int(std::max(std::min(rounded, double(max)), double(min)));
}

} // namespace Utils
