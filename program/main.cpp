#include "app/CommandLine.h"
#include "app/Config.h"
#include "ui/GUIManager.h"

#include "BuildVersion.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

int main(int argc, char* argv[]) {
    // The on-screen keyboard is an input method; it must be named before the
    // application object loads the input-method plugins.
    qputenv("QT_IM_MODULE", "freevirtualkeyboard");

    QGuiApplication app(argc, argv);
    QGuiApplication::setApplicationName("ridu-zuvireva-zu");
    QGuiApplication::setApplicationDisplayName("ridu-zuvireva-zu");
    QGuiApplication::setApplicationVersion(GATE_BUILD_VERSION);
    QGuiApplication::setOrganizationName("deva");
    QGuiApplication::setOrganizationDomain("deva.com");

    const QVariantMap overrides = parseCLIArgs();
    const QString fileName = overrides.value("config", "gui.conf").toString();
    Config config(fileName, GUIManager::Defaults);
    config.addOverrides(overrides);

    Q_INIT_RESOURCE(qml);
    QFontDatabase::addApplicationFont(":/qml/fonts/DejaVuSans.ttf");
    QGuiApplication::setFont(QFont("DejaVu Sans"));

    GUIManager manager(config);
    manager.load();
    return app.exec();
}
