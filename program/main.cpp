#include "app/CommandLine.h"
#include "app/Config.h"
#include "app/StopSignals.h"
#include "ui/GUIManager.h"

#include "BuildVersion.h"

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

#include <malloc.h>

namespace {

void nameApplication() {
    QCoreApplication::setApplicationName("ridu-zuvireva-zu");
    QCoreApplication::setApplicationVersion(GATE_BUILD_VERSION);
    QCoreApplication::setOrganizationName("deva");
    QCoreApplication::setOrganizationDomain("deva.com");
}

} // namespace

int main(int argc, char* argv[]) {
    // Large blocks (camera images, their parsing) go back to the system when
    // freed. Left to itself the allocator raises this bound to the largest block
    // freed so far and keeps such blocks in its heap, so that a burst of uploads
    // would hold on to their hundreds of megabytes for good.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    // The on-screen keyboard is an input method; it must be named before the
    // application object loads the input-method plugins.
    qputenv("QT_IM_MODULE", "freevirtualkeyboard");

    // Help, version and a wrong option are answered before anything needs the
    // window system, so that they work on a machine without a display.
    QVariantMap overrides;
    {
        QCoreApplication commandLine(argc, argv);
        nameApplication();
        overrides = parseCLIArgs();
    }

    QGuiApplication app(argc, argv);
    nameApplication();
    QGuiApplication::setApplicationDisplayName("ridu-zuvireva-zu");
    const QString fileName = overrides.value("config", "gui.conf").toString();
    Config config(fileName, GUIManager::Defaults);
    config.addOverrides(overrides);

    Q_INIT_RESOURCE(qml);
    QFontDatabase::addApplicationFont(":/qml/fonts/DejaVuSans.ttf");
    QGuiApplication::setFont(QFont("DejaVu Sans"));

    // A service manager's stop ends the run as the menu's exit does, once the
    // passage in progress has ended: the terminal is destroyed in order and
    // keeps what it has not stored yet. The signals are caught before the
    // terminal is built, so a stop during its start waits in the socket pair
    // until the event loop runs.
    StopSignals stopSignals;
    GUIManager manager(config);
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &manager, &GUIManager::stopRequest);
    manager.load();
    return app.exec();
}
