#include "app/AddressParts.h"

#include <QRegularExpression>

namespace {

bool startsPath(QChar c) {
    return c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#');
}

// The first "/", "?" or "#" in [from, end); -1 when there is none.
int pathStart(const QString& text, int from, int end) {
    for (int i = from; i < end; ++i) {
        if (startsPath(text.at(i)))
            return i;
    }
    return -1;
}

// Where an address inside a longer text ends at the latest: a line break, a
// double quote that is no escaped one inside a JSON string, or the next address.
int inTextEnd(const QString& text, int start) {
    const int next = text.indexOf(QLatin1String("://"), start);
    const int end = next < 0 ? text.size() : next;
    for (int i = start; i < end; ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            return i;
        if (c == QLatin1Char('"') && (i == start || text.at(i - 1) != QLatin1Char('\\')))
            return i;
    }
    return end;
}

// An IPv6 host in brackets starts the authority only when no "@" follows before
// the path: "[admin:pw@host/" and "[::1]@x:pw@host/" begin with user
// information. A cut part that ends before the path cannot tell.
bool isBracketedHost(const QString& text, int authority, int end, AddressParts::Reach reach, int& close,
                     int& path) {
    if (text.at(authority) != QLatin1Char('['))
        return false;
    close = text.indexOf(QLatin1Char(']'), authority);
    if (close < 0 || close >= end)
        return false;
    path = pathStart(text, close, end);
    if (path < 0) {
        if (reach == AddressParts::Reach::CutPart)
            return false;
        path = end;
    }
    const int at = text.indexOf(QLatin1Char('@'), authority);
    return at < 0 || at >= path;
}

} // namespace

AddressParts AddressParts::read(const QString& text, int authority, Reach reach) {
    AddressParts parts;
    parts.authority = authority;
    const int end = reach == Reach::InText ? inTextEnd(text, authority) : text.size();
    parts.hostStart = parts.hostEnd = parts.authorityEnd = end;
    if (authority >= end)
        return parts;

    int close = -1;
    int path = -1;
    if (isBracketedHost(text, authority, end, reach, close, path)) {
        parts.hostStart = authority;
        parts.hostEnd = close + 1;
        parts.authorityEnd = path;
        return parts;
    }

    int at = -1;
    bool closed = false;
    if (reach == Reach::InText) {
        at = text.lastIndexOf(QLatin1Char('@'), end - 1);
        if (at < authority)
            at = -1;
    } else {
        for (int i = authority; i < end && !closed; ++i) {
            const QChar c = text.at(i);
            if (c == QLatin1Char('@'))
                at = i;
            else
                closed = at >= 0 && startsPath(c);
        }
    }
    if (reach == Reach::CutPart && !closed) {
        parts.open = true;
        parts.colon = text.indexOf(QLatin1Char(':'), authority);
        return parts;
    }

    if (at >= 0) {
        parts.at = at;
        const int colon = text.indexOf(QLatin1Char(':'), authority);
        parts.colon = colon >= 0 && colon < at ? colon : -1;
    }
    parts.hostStart = at >= 0 ? at + 1 : authority;
    const int hostPath = pathStart(text, parts.hostStart, end);
    parts.authorityEnd = hostPath < 0 ? end : hostPath;
    if (parts.hostStart < parts.authorityEnd && text.at(parts.hostStart) == QLatin1Char('[')) {
        const int hostClose = text.indexOf(QLatin1Char(']'), parts.hostStart);
        parts.hostEnd = hostClose >= 0 && hostClose < parts.authorityEnd ? hostClose + 1 : parts.authorityEnd;
    } else {
        const int port = text.lastIndexOf(QLatin1Char(':'), parts.authorityEnd - 1);
        parts.hostEnd = port >= parts.hostStart ? port : parts.authorityEnd;
    }
    return parts;
}

QString AddressParts::userInfo(const QString& text) const {
    return hasUserInfo() ? text.mid(authority, passwordEnd(text) - authority) : QString();
}

QString AddressParts::host(const QString& text) const {
    return text.mid(hostStart, hostEnd - hostStart);
}

int AddressParts::wholeStart(const QString& text) {
    // Only a scheme at the start is one: a "://" further on may be the password's.
    if (startsWithScheme(text))
        return text.indexOf(QLatin1String("://")) + 3;
    if (text.startsWith(QLatin1String("//")))
        return 2;
    return text.startsWith(QLatin1Char('/')) ? -1 : 0;
}

bool AddressParts::startsWithScheme(const QString& text) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(text).hasMatch();
}
