#pragma once

#include <QString>

// Where the parts of one address lie in a text: its user information (user and
// password), its host and what follows. Read here alone, for the setting rule
// that accepts an address and for every mask and cut that hides its password,
// so that what the rule takes as the password is exactly what they hide.
struct AddressParts {
    // How far the address may reach in the text.
    enum class Reach {
        // The text is one address and all of it (a setting's value). Its user
        // information may hold anything: the host follows the last "@" before a
        // "/", "?" or "#" that comes after an "@".
        Whole,
        // The address is somewhere in a longer text (a log line, a message): a
        // line break, a double quote that ends a JSON string or the next "://"
        // ends it, and its user information runs to the last "@" before that.
        InText,
        // The text is the start of a longer one, cut: as Whole, except that an
        // address not closed before the cut (an "@" and then a "/", "?" or "#")
        // has its user information end at the part's end, whatever it holds.
        CutPart,
    };

    // Where the authority starts: after the "://", or at "//" + 2, or 0.
    int authority = 0;
    // The "@" that ends the user information; -1 when there is none.
    int at = -1;
    // The ":" before the password; -1 when there is none.
    int colon = -1;
    // The host as written, without user information or port.
    int hostStart = 0;
    int hostEnd = 0;
    // Where the path, query or fragment starts; the reach's end when none does.
    int authorityEnd = 0;
    // A cut part only: the user information runs on to the part's end, and with
    // it the password, from colon on.
    bool open = false;

    bool hasUserInfo() const { return at >= 0 || open; }
    // Where the password ends (the "@", or the part's end of an open one).
    int passwordEnd(const QString& text) const { return open ? text.size() : at; }
    QString userInfo(const QString& text) const;
    QString host(const QString& text) const;

    static AddressParts read(const QString& text, int authority, Reach reach);
    // Where the authority of a text that is one address starts: after its
    // scheme's "://" at the start, after a leading "//", or at the start when it
    // has no scheme ("user:pw@host:502"); -1 for a path ("/opt/a:b@c").
    static int wholeStart(const QString& text);
    // Whether the text begins with a scheme and "://".
    static bool startsWithScheme(const QString& text);
};
