#pragma once

// A technician at the terminal: the interface manager as the program builds it,
// its window loaded from the compiled-in main.qml, its terminal on a lane of
// simulators (terminal/Lane.h) with the system services simulator on the
// lane's broker. Everything a test does goes through the window as a technician
// would: taps at an item's centre and key presses to the focused item.

#include "QuickTree.h"
#include "app/Logger.h"
#include "common/LogCapture.h"
#include "common/SimulatorProcess.h"
#include "common/Timeouts.h"
#include "terminal/Lane.h"
#include "ui/GUIManager.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <memory>

class TechnicianWindow {
public:
    static inline const QString Pin = QStringLiteral("2468");

    explicit TechnicianWindow(LanePeers& peers)
        : mPeers(peers) {}

    // The window goes before the lane whose settings and directory it uses.
    ~TechnicianWindow() {
        mWindow = nullptr;
        mManager.reset();
        mServices.stop();
        mLane.reset();
    }

    TechnicianWindow(const TechnicianWindow&) = delete;
    TechnicianWindow& operator=(const TechnicianWindow&) = delete;

    // The lane, the services simulator, the manager loaded and its window shown,
    // and the terminal ready with its session idle.
    bool start(const QString& model = Lanes::EntryModel) {
        mLane = std::make_unique<Lane>(mPeers);
        const auto adjust = [this](Config& config) {
            config.set(QStringLiteral("mqtt/host"), mPeers.broker.host());
            config.set(QStringLiteral("mqtt/port"), mPeers.broker.port());
            config.set(QStringLiteral("gui/settingsPin"), Pin);
            config.set(QStringLiteral("log/syslog"), false);
            config.set(QStringLiteral("log/stderr"), true);
        };
        if (!mLane->prepare(model, adjust) || !mServices.start(servicesArguments()))
            return false;
        mManager = std::make_unique<GUIManager>(mLane->config(), mLane->fixture().dirPath() + "/events.ini");
        if (!mLane->attach(mManager->terminal()))
            return false;
        mManager->load();
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (auto* quick = qobject_cast<QQuickWindow*>(window))
                mWindow = quick;
        }
        if (!mWindow || !QTest::qWaitForWindowExposed(mWindow))
            return false;
        const bool ready = QTest::qWaitFor(
            [this]() {
                return terminal().state() == Terminal::Ready && mLane->session()->state() == Session::Idle;
            },
            Lanes::PassageMsec);
        if (!ready)
            qWarning().noquote() << "Terminal not ready:" << Terminal::stateToStr(terminal().state())
                                 << terminal().reason();
        return ready;
    }

    GUIManager& manager() { return *mManager; }
    Terminal& terminal() { return mManager->terminal(); }
    QQuickWindow& window() { return *mWindow; }
    Lane& lane() { return *mLane; }
    LanePeers& peers() { return mPeers; }
    // What the services simulator received (topic and payload) since it last started, oldest first.
    QList<QJsonObject> servicesRequests() const { return mServices.requests(); }
    // The services simulator ended as a crash ends it, and started again.
    void killServices() { mServices.kill(); }
    bool startServices() { return mServices.start(servicesArguments()); }

    // Anywhere in the window, popups included (they live on the window's overlay).
    QQuickItem* item(const QString& objectName) const { return findItem(mWindow->contentItem(), objectName); }

    // A visible item whose text is exactly `text`; buttons before plain texts.
    QQuickItem* itemWithText(const QString& text) const {
        QQuickItem* plain = nullptr;
        QQuickItem* button = withText(mWindow->contentItem(), text, plain);
        return button ? button : plain;
    }

    // A left click at the item's centre through the window.
    bool tap(QQuickItem* item) {
        if (!item || !shown(item) || !item->isEnabled()) {
            qWarning().noquote() << "Cannot tap" << (item ? item->objectName() : QStringLiteral("nothing"));
            return false;
        }
        const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        QTest::mouseClick(mWindow, Qt::LeftButton, Qt::NoModifier, centre);
        return true;
    }
    bool tap(const QString& text) {
        QQuickItem* target = itemWithText(text);
        if (!target)
            qWarning().noquote() << "Nothing shows" << text;
        return tap(target);
    }

    // Key presses through the window to whatever has the focus.
    void typeText(const QString& text) {
        for (const QChar c : text)
            QTest::keyClick(mWindow, c.toLatin1());
    }

    // Three taps on the clock within a second, the PIN on the number pad, LOGIN;
    // while a settings session is still open the taps lead straight back to the
    // settings.
    bool login(const QString& pin = Pin) {
        if (!tapClockUntil([this]() { return screenIs("Login") || screenIs("Settings"); }))
            return false;
        if (screenIs("Settings"))
            return true;
        for (const QChar digit : pin) {
            if (!tap(item(QStringLiteral("calc_") + digit)))
                return false;
        }
        // By name: the button's label follows the language.
        return tap(item(QStringLiteral("loginButton"))) &&
               QTest::qWaitFor([this]() { return screenIs("Settings"); }, Timeouts::Round);
    }

    bool openLogin() {
        return tapClockUntil([this]() { return screenIs("Login"); });
    }

    // A row of the settings list; true once the settings header shows its title
    // and the page has slid in (the stack takes no taps while it moves).
    bool openPage(const QString& title) {
        if (!tap(title))
            return false;
        return QTest::qWaitFor(
            [&]() {
                QQuickItem* header = item(QStringLiteral("settingsTitle"));
                QQuickItem* stack = item(QStringLiteral("settingsStack"));
                return header && header->property("text").toString() == title && stack &&
                       !stack->property("busy").toBool();
            },
            Timeouts::Round);
    }

    QStringList texts() const { return visibleTexts(mWindow->contentItem()); }

    // build/artefacts/technician-<name>.png, after the window has drawn the latest change.
    bool picture(const QString& name) {
        QTest::qWait(50);
        QImage image = mWindow->grabWindow();
        if (image.isNull())
            image = mWindow->screen()->grabWindow(mWindow->winId()).toImage();
        const QString dir = QStringLiteral(GATE_BINARY_DIR "/artefacts");
        const QString file = QStringLiteral("%1/technician-%2.png").arg(dir, name);
        const bool saved = !image.isNull() && QDir().mkpath(dir) && image.save(file);
        if (!saved)
            qWarning().noquote() << "No picture" << file;
        return saved;
    }

private:
    bool screenIs(const char* name) const { return mManager->screen() == QLatin1String(name); }

    // The three taps, and three more once when the screen did not follow: what
    // went wrong is shown (screen, picture) for the run's log, and the test goes
    // on as a technician would, tapping again.
    template <typename Reached>
    bool tapClockUntil(Reached reached) {
        for (int round = 0; round < 2; ++round) {
            if (!tapClock())
                return false;
            if (QTest::qWaitFor(reached, Timeouts::Round))
                return true;
            qWarning().noquote() << "The clock's taps did not lead on; the screen is" << mManager->screen();
            picture(QStringLiteral("clock-taps-unanswered"));
        }
        return false;
    }

    bool tapClock() {
        QQuickItem* clock = item(QStringLiteral("clock"));
        for (int i = 0; i < 3; ++i) {
            if (!tap(clock))
                return false;
        }
        return true;
    }

    QStringList servicesArguments() const {
        return {QStringLiteral("--port"), QString::number(mPeers.broker.port()), QStringLiteral("--step-ms"),
                QStringLiteral("20")};
    }

    // Visible up to the root: an item of a hidden screen reports itself visible
    // only when its own flag is set.
    static bool shown(const QQuickItem* item) {
        for (; item; item = item->parentItem()) {
            if (!item->isVisible() || item->opacity() <= 0)
                return false;
        }
        return true;
    }

    static QQuickItem* withText(QQuickItem* root, const QString& text, QQuickItem*& plain) {
        if (!root || !root->isVisible())
            return nullptr;
        if (root->property("text").toString() == text) {
            if (root->inherits("QQuickAbstractButton"))
                return root;
            if (!plain)
                plain = root;
        }
        for (QQuickItem* child : root->childItems()) {
            if (QQuickItem* found = withText(child, text, plain))
                return found;
        }
        return nullptr;
    }

    LanePeers& mPeers;
    std::unique_ptr<Lane> mLane;
    std::unique_ptr<GUIManager> mManager;
    SimulatorProcess mServices{QStringLiteral("services")};
    QQuickWindow* mWindow = nullptr;
};
