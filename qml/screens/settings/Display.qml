import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15

// Brightness, cursor, theme and the display's switch-off delay.
Pane {
    id: root
    objectName: "displayPage"

    GridLayout {
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.availableWidth * 0.8
        columns: 2
        rowSpacing: 10

        Label {
            Layout.fillWidth: true
            text: qsTr("Brightness Mode")
        }
        ComboBox {
            objectName: "brightnessMode"
            // A tap beside the open list only closes it.
            popup.modal: true
            popup.dim: false
            Layout.preferredWidth: 250
            model: ["manual"]
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Display Brightness") + " " + Math.round(brightness.value) + "%"
        }
        Slider {
            id: brightness
            objectName: "brightnessSlider"
            Layout.preferredWidth: 250
            from: 0
            to: 100
            stepSize: 1
            value: board ? board.displayBrightness : 0
            ToolTip.visible: pressed
            ToolTip.text: Math.round(value) + "%"
            onPressedChanged: {
                if (!pressed && board)
                    board.displayBrightness = Math.round(value);
            }
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Show Cursor")
        }
        Switch {
            objectName: "showCursorSwitch"
            checked: manager.showCursor
            onToggled: manager.showCursor = checked
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Dark Theme")
        }
        Switch {
            objectName: "darkThemeSwitch"
            checked: root.ApplicationWindow.window && root.ApplicationWindow.window.Material.theme === Material.Dark
            onToggled: {
                console.log(checked ? "[QML] Switching to dark theme" : "[QML] Switching to light theme");
                root.ApplicationWindow.window.Material.theme = checked ? Material.Dark : Material.Light;
            }
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Display OFF (min)")

            MouseArea {
                id: offHover
                anchors.fill: parent
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
            }

            ToolTip.visible: offHover.containsMouse
            ToolTip.text: qsTr("The interval, in minutes, after which ") + "\n"
                          + qsTr("the display will turn off , if in Out-") + "\n"
                          + qsTr("of-Order or Out-of-Service state.")
        }
        SpinBox {
            objectName: "displayOffSpin"
            from: 0
            to: 86400
            stepSize: 1
            editable: true
            value: manager.displayOffMin
            onValueModified: manager.displayOffMin = value
        }
    }

    Button {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        height: root.height / 10
        width: 200
        text: qsTr("Back")
        onClicked: {
            Qt.inputMethod.hide();
            root.StackView.view.pop();
        }
    }
}
