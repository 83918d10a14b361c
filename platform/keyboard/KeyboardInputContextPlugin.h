/*
 * Declares the factory through which Qt, given a key, obtains the keyboard's input context or a
 * null pointer.
 */
#pragma once

#include <qpa/qplatforminputcontextplugin_p.h>

// Loaded by Qt when QT_IM_MODULE names "freevirtualkeyboard".
class KeyboardInputContextPlugin : public QPlatformInputContextPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QPlatformInputContextFactoryInterface_iid FILE "freevirtualkeyboard.json")

public:
    QPlatformInputContext* create(const QString& key, const QStringList& parameters) override;
};
