import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "StatusRules.js" as Rules

// The software update: what runs, what waits, and the install once it is ready.
Pane {
    id: root
    objectName: "updatePage"

    readonly property var update: manager.update
    readonly property string status: update ? update.status : ""
    readonly property string statusColour: Rules.updateStatus(status)

    GridLayout {
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.availableWidth * 0.8
        columns: 2
        rowSpacing: 10

        Label {
            Layout.fillWidth: true
            text: qsTr("Status")
        }
        Label {
            objectName: "updateStatus"
            text: root.status
            color: root.statusColour === "red" ? Material.color(Material.Red)
                 : root.statusColour === "green" ? Material.color(Material.Green)
                 : root.statusColour === "amber" ? Material.color(Material.Amber) : Material.foreground
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Current Version")
        }
        Label {
            objectName: "currentVersion"
            text: Rules.versionText(root.update ? root.update.current : "")
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Pending Version")
        }
        Label {
            objectName: "pendingVersion"
            text: Rules.versionText(root.update ? root.update.pending : "")
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Progress")
        }
        Column {
            spacing: 5

            ProgressBar {
                width: 250
                from: 0
                to: 100
                value: root.update ? root.update.progressPercent : 0
            }
            Label {
                objectName: "progressMessage"
                text: root.update ? root.update.progressMessage : ""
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
            height: parent.height
            width: 200
            text: qsTr("Back")
            onClicked: {
                Qt.inputMethod.hide();
                root.StackView.view.pop();
            }
        }

        Button {
            objectName: "checkButton"
            height: parent.height
            width: 200
            text: qsTr("Check")
            onClicked: {
                Qt.inputMethod.hide();
                root.update.check();
            }
        }

        Button {
            objectName: "installButton"
            height: parent.height
            width: 200
            highlighted: true
            enabled: root.status === "Ready to install"
            text: qsTr("Install")
            onClicked: {
                Qt.inputMethod.hide();
                root.update.install();
            }
        }
    }
}
