/*
 * Registers KeyboardBridge as a version 1.0 QML singleton, which the engine creates on first use.
 */
#include "KeyboardQmlPlugin.h"

#include "KeyboardBridge.h"

#include <QtQml>

void KeyboardQmlPlugin::registerTypes(const char* uri) {
    qmlRegisterSingletonType<KeyboardBridge>(
        uri, 1, 0, "KeyboardBridge", [](QQmlEngine*, QJSEngine*) -> QObject* { return new KeyboardBridge; });
}
