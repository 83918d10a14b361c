/*
 * Keeps the panel's visible flag and tells Qt about it; show, hide and focus changes all pass
 * through setPanelVisible, which signals real changes.
 */
#include "KeyboardInputContext.h"

#include <QCoreApplication>
#include <QInputMethodQueryEvent>

namespace {

bool takesText(QObject* object) {
    if (!object)
        return false;
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(object, &query);
    // An object that leaves the query unanswered counts as taking no text.
    return query.value(Qt::ImEnabled).toBool();
}

} // namespace

bool KeyboardInputContext::isValid() const {
    return true;
}

void KeyboardInputContext::showInputPanel() {
    setPanelVisible(true);
}

void KeyboardInputContext::hideInputPanel() {
    setPanelVisible(false);
}

bool KeyboardInputContext::isInputPanelVisible() const {
    return mVisible;
}

void KeyboardInputContext::setFocusObject(QObject* object) {
    // Focus on a text field leaves the panel as it was.
    if (!takesText(object))
        setPanelVisible(false);
}

void KeyboardInputContext::setPanelVisible(bool visible) {
    if (mVisible == visible)
        return;
    mVisible = visible;
    emitInputPanelVisibleChanged();
}
