#pragma once

#include <QVariantMap>

// Reads the program's command line (QCoreApplication::arguments(), so the
// application object must exist) into configuration overrides, plus "config"
// for the settings file's name. Help and version end the process with code 0,
// a command line that cannot be parsed with code 1.
QVariantMap parseCLIArgs();
