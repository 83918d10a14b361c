#pragma once

#include <QObject>
#include <QString>

// What the panel's keys do, as the singleton KeyboardBridge of the QML module.
// Keys never take the focus, so whatever has it (the text field being edited)
// receives the text: letters as committed input-method text, the way a real
// input method delivers them, and Backspace and Enter as plain key presses so
// that a field's own editing and its accepted/editingFinished work unchanged.
class KeyboardBridge : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    Q_INVOKABLE void type(const QString& text);
    Q_INVOKABLE void backspace();
    // Ends the entry, then hides the input method.
    Q_INVOKABLE void enter();
};
