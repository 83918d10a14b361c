#include "KeyboardBridge.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QWindow>

namespace {

// Where the keys go: the focused item of the active window, or, while no window
// is active (a display without a window manager never activates one), the
// focused item of the shown window that has one.
QObject* keyTarget() {
    if (QObject* focused = QGuiApplication::focusObject())
        return focused;
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->isVisible() && window->focusObject())
            return window->focusObject();
    }
    return nullptr;
}

void pressKey(int key, const QString& text) {
    QObject* target = keyTarget();
    if (!target)
        return;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &release);
}

} // namespace

void KeyboardBridge::type(const QString& text) {
    QObject* target = keyTarget();
    if (!target || text.isEmpty())
        return;
    QInputMethodEvent event;
    event.setCommitString(text);
    QCoreApplication::sendEvent(target, &event);
}

void KeyboardBridge::backspace() {
    pressKey(Qt::Key_Backspace, QString());
}

void KeyboardBridge::enter() {
    pressKey(Qt::Key_Return, QStringLiteral("\r"));
    QGuiApplication::inputMethod()->hide();
}
