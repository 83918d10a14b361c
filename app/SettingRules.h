#pragma once

#include <QString>
#include <QVariant>

// The kind of value each setting must hold for the component that reads it to
// work: a host, a port, a duration, a URL, a topic. A value of the wrong kind
// leaves its component dead (a broker link that never comes back, a terminal in
// Error from the next start) until somebody edits the file by hand, so the store
// refuses it wherever it comes from. The rules are wide enough for every value
// that can work: a remote requester may move the terminal to another broker.
class SettingRules {
public:
    // The longest topic MQTT carries, in bytes of UTF-8.
    static constexpr int MaxTopicBytes = 65535;
    // Room kept under that limit for what the program appends to a configured
    // base topic: "/cameras/trigger/response/" and a request id, "/status", ...
    static constexpr int TopicSuffixBytes = 256;
    // The longest text any other setting holds: a file name of the system's
    // longest path, an address with room to spare.
    static constexpr int MaxTextChars = 4096;
    // The longest settings PIN: more digits than anybody types on the pad.
    static constexpr int MaxPinDigits = 16;

    // Empty when the value fits the key's kind (or the key has none); otherwise
    // the kind the key needs, for the refusal's log line. The value is already
    // of the key's type (a whole number for a number, and so on).
    static QString expected(const QString& key, const QVariant& value);

    // Why a text is no setting's value, whatever the setting: too long.
    static QString textFault(const QString& text);
    // Why the MQTT library would refuse the text as the first levels of a topic
    // (empty when it would not): valid UTF-8 without NUL, control characters or
    // non-characters, no wildcard, not a "$" topic of the broker's own, and
    // room for the longest suffix.
    static QString topicFault(const QString& text);
    // The same for any text MQTT carries as a string (a user name): no wildcard
    // rule, and it may be empty.
    static QString mqttTextFault(const QString& text);
    // A host name (letters, digits, '-' and '_' in dot-separated labels, not
    // all digits at the end) or an IPv4 or IPv6 address, as written.
    static bool isHost(const QString& text);
    // A URL with a scheme and a host as isHost takes it, and no port 0; its
    // parts as AddressParts reads a whole address, which the URL parser reads
    // the same way.
    static bool isUrl(const QString& text);
    // Why the user information of a URL ("user:password@", as AddressParts
    // reads it) cannot go to its peer as written (empty when it can): a raw
    // control character, '"', '[' or ']', which the cameras' forms and the
    // request lines take only percent-encoded.
    static QString userInfoFault(const QString& url);

    // Whether the key's value is one address as a whole: its password is found
    // through the address's parts, wherever the value is shown.
    static bool holdsAddress(const QString& key);
    // Whether a value of the settings file that the key's kind refuses still
    // stands, instead of the value in force: the settings PIN is the operator's
    // own, and the built-in one is the same in every copy of the program.
    static bool fileValueStands(const QString& key);
};
