#include "KeyboardBridge.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethod>
#include <QInputMethodEvent>
#include <QKeyEvent>

namespace {

void pressKey(int key, const QString& text) {
    QObject* target = QGuiApplication::focusObject();
    if (!target)
        return;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(target, &release);
}

} // namespace

void KeyboardBridge::type(const QString& text) {
    QObject* target = QGuiApplication::focusObject();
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
