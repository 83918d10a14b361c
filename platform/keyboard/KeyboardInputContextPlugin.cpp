/*
 * Creates the keyboard's input context for its own key in any letter case, otherwise returns null.
 */
#include "KeyboardInputContextPlugin.h"

#include "KeyboardInputContext.h"

QPlatformInputContext* KeyboardInputContextPlugin::create(const QString& key, const QStringList& parameters) {
    Q_UNUSED(parameters)
    if (key.compare(QLatin1String("freevirtualkeyboard"), Qt::CaseInsensitive) != 0)
        return nullptr;
    return new KeyboardInputContext;
}
