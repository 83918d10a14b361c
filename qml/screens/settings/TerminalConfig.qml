import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The terminal's own settings: whether the out-of-order screen shows the whole
// error description.
Pane {
    id: root
    objectName: "terminalConfigPage"

    ColumnLayout {
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.availableWidth * 0.8

        RowLayout {
            Layout.fillWidth: true

            Label {
                id: caption
                Layout.fillWidth: true
                text: qsTr("Show Error Description")
                font.pixelSize: 20

                MouseArea {
                    id: captionHover
                    anchors.fill: parent
                    hoverEnabled: true
                    acceptedButtons: Qt.NoButton
                }

                ToolTip.visible: captionHover.containsMouse
                ToolTip.text: qsTr("If enabled, a full error description will") + "\n"
                              + qsTr("be displayed in the 'Out-of-Order' screen") + "\n"
                              + qsTr("instead of just an error code.")
            }

            Switch {
                id: showErrorDesc
                objectName: "showErrorDescSwitch"
                checked: manager.showErrorDesc
            }
        }
    }

    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        height: root.height / 10
        spacing: 30

        Button {
            objectName: "backButtonPage"
            height: parent.height
            width: 200
            text: qsTr("Back")
            onClicked: {
                Qt.inputMethod.hide();
                root.StackView.view.pop();
            }
        }

        Button {
            objectName: "saveButton"
            height: parent.height
            width: 200
            highlighted: true
            enabled: showErrorDesc.checked !== manager.showErrorDesc
            text: qsTr("Save")
            onClicked: {
                Qt.inputMethod.hide();
                manager.showErrorDesc = showErrorDesc.checked;
                root.StackView.view.pop();
            }
        }
    }
}
