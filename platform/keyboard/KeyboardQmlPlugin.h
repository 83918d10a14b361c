#pragma once

#include <QQmlExtensionPlugin>

// The C++ half of the QML module QtQuick.FreeVirtualKeyboard; InputPanel.qml
// is the other.
class KeyboardQmlPlugin : public QQmlExtensionPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QQmlExtensionInterface_iid)

public:
    void registerTypes(const char* uri) override;
};
