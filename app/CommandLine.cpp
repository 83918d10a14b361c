/*
 * Turns the program's arguments into a map of settings keyed as "group/name", holding an entry
 * only for options that were given and accepted. Parsing comes first, then the options that end
 * the process, and only then are values collected one by one. A number that cannot be used is
 * logged and left out, while the remaining options still take effect. Text from the command line
 * passes through Utils::loggable before it is logged.
 */
#include "app/CommandLine.h"

#include "app/Log.h"
#include "app/Utils.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdlib>

namespace {

constexpr int kMaxPort = 65535;

// The command line's lines carry no class tag.
const LogTag commandLineLog;

} // namespace

QVariantMap parseCLIArgs() {
    // An option with a value name as its last argument takes a value ("-v 3"); one without is a
    // plain switch.
    const QCommandLineOption help({"h", "help"}, "Print help and exit");
    const QCommandLineOption version({"V", "version"}, "Print version and exit");
    const QCommandLineOption verbose({"v", "verbose"}, "Set log level: 0=err, 1=warn, 2=info(dfl), 3=dbg",
                                     "level");
    const QCommandLineOption toStderr({"e", "stderr"}, "Print messages to stderr, not just syslog");
    const QCommandLineOption color({"c", "color"}, "Print messages in color.");
    const QCommandLineOption config({"f", "config"}, "Set configuration file", "filename");
    const QCommandLineOption host({"H", "host"}, "Set mqtt broker url", "hostname");
    const QCommandLineOption port({"P", "port"}, "Set mqtt broker port", "port");
    const QCommandLineOption username({"u", "username"}, "Set mqtt username", "username");
    const QCommandLineOption password({"p", "password"}, "Set mqtt password", "password");

    QCommandLineParser parser;
    parser.addOptions({help, version, verbose, toStderr, color, config, host, port, username, password});

    // parse() returns false on an error where process() would end the program itself, so the
    // message can go through the log. It also leaves help and version to the checks below.
    if (!parser.parse(QCoreApplication::arguments())) {
        commandLineLog.critical() << "ERROR: " << Utils::loggable(parser.errorText());
        ::exit(1);
    }

    // showHelp() and showVersion() do not return, so with both options given only the help is
    // printed.
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();

    QVariantMap overrides;
    if (parser.isSet(verbose)) {
        bool ok = false;
        const int level = parser.value(verbose).toInt(&ok);
        // "-v debug" leaves ok false, so no "log/level" entry is made; "-v 3" stores the integer
        // 3.
        if (ok) {
            commandLineLog.info() << "Setting Log level : " << level;
            overrides.insert("log/level", level);
        } else {
            commandLineLog.critical()
                << "ERROR: Log level is not a number, ignored : " << Utils::loggable(parser.value(verbose));
        }
    }
    // The switch can only turn this on: without it the key is absent, not false.
    if (parser.isSet(toStderr)) {
        commandLineLog.info() << "Log to stderr overridden from user to true";
        overrides.insert("log/stderr", true);
    }
    if (parser.isSet(color)) {
        commandLineLog.info() << "Log with color overridden from user to true";
        overrides.insert("log/color", true);
    }
    if (parser.isSet(host)) {
        commandLineLog.info() << "Setting MQTT Host : " << Utils::loggable(parser.value(host));
        overrides.insert("mqtt/host", parser.value(host));
    }
    if (parser.isSet(port)) {
        commandLineLog.info() << "Setting MQTT Port : " << Utils::loggable(parser.value(port));
        bool ok = false;
        // "0" and "70000" convert but fall outside 1 to 65535, while "abc" fails to convert.
        const int number = parser.value(port).toInt(&ok);
        // A port that cannot be one would only make every connection attempt
        // fail; the configured port stays in force instead.
        if (ok && number > 0 && number <= kMaxPort)
            overrides.insert("mqtt/port", number);
        else
            commandLineLog.critical()
                << "ERROR: MQTT port is not a valid port, ignored : " << Utils::loggable(parser.value(port));
    }
    if (parser.isSet(username)) {
        commandLineLog.info() << "Setting MQTT User : " << Utils::loggable(parser.value(username));
        overrides.insert("mqtt/username", parser.value(username));
    }
    // Unlike the other settings, this one is stored without a log line, which would reveal the
    // password.
    if (parser.isSet(password))
        overrides.insert("mqtt/password", parser.value(password));
    if (parser.isSet(config)) {
        commandLineLog.info() << "Using configuration file : " << Utils::loggable(parser.value(config));
        overrides.insert("config", parser.value(config));
    }
    return overrides;
}
