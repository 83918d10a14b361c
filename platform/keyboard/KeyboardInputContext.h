#pragma once

#include <qpa/qplatforminputcontext.h>

// The input method behind the on-screen keyboard. It holds only whether the
// panel is wanted: Qt Quick asks for it when a text field is tapped, the pages
// and the panel's Enter key hide it, and a focus move to anything that takes
// no text hides it too, so the panel never stays up over a screen without a
// field to type into.
class KeyboardInputContext : public QPlatformInputContext {
    Q_OBJECT

public:
    bool isValid() const override;
    void showInputPanel() override;
    void hideInputPanel() override;
    bool isInputPanelVisible() const override;
    void setFocusObject(QObject* object) override;

private:
    void setPanelVisible(bool visible);

    bool mVisible = false;
};
