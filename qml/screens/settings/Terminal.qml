import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "StatusRules.js" as Rules

// The terminal and its devices at a glance, and the way to the terminal's own
// settings.
Pane {
    id: root
    objectName: "terminalPage"

    // The reader's fault state (RFID::Error); the link's enum is not registered.
    readonly property int readerErrorState: 5
    readonly property var barrier: terminal.barrier
    readonly property var dispenser: terminal.dispenser
    readonly property var rfid: terminal.rfid
    readonly property string dispenserStatus: Rules.dispenserStatus(dispenser)
    readonly property string readerStatus: Rules.readerStatus(rfid, readerErrorState)

    function valueOf(object, name) {
        return object ? object[name] : "";
    }

    RowLayout {
        id: columns
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.availableWidth * 0.8
        spacing: 20

        ColumnLayout {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1
            Layout.fillWidth: true
            spacing: 20

            StatusBox {
                objectName: "terminalBox"
                Layout.fillWidth: true
                title: qsTr("Terminal")
                status: root.dispenserStatus
                rows: [
                    { "title": qsTr("Type"), "status": terminal.type },
                    { "title": qsTr("Serial Number"), "status": terminal.serialNum },
                    { "title": qsTr("Customs"), "status": terminal.customsId },
                    { "title": qsTr("Location"), "status": terminal.locationId },
                    { "title": qsTr("Uptime"), "status": terminal.uptime }
                ]
            }

            StatusBox {
                objectName: "dispenserBox"
                Layout.fillWidth: true
                title: qsTr("Dispenser")
                status: root.dispenserStatus
                rows: [
                    { "title": qsTr("Status"), "status": root.dispenserStatus },
                    { "title": qsTr("Manufacturer"), "status": root.valueOf(root.dispenser, "manufacturer") },
                    { "title": qsTr("Model"), "status": root.valueOf(root.dispenser, "model") },
                    { "title": qsTr("Firmware"), "status": root.valueOf(root.dispenser, "firmware") },
                    { "title": qsTr("Software"), "status": root.valueOf(root.dispenser, "software") },
                    { "title": "Catridge Status", "status": root.valueOf(root.dispenser, "cartridge") }
                ]
            }
        }

        StatusBox {
            objectName: "barrierBox"
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1
            Layout.fillWidth: true
            title: qsTr("Barrier")
            status: String(root.valueOf(root.barrier, "state"))
            rows: [
                { "title": qsTr("Manufacturer"), "status": root.valueOf(root.barrier, "manufacturer") },
                { "title": qsTr("Model"), "status": root.valueOf(root.barrier, "model") },
                { "title": "State", "status": root.valueOf(root.barrier, "state") },
                { "title": "Reason", "status": root.valueOf(root.barrier, "reason") },
                { "title": qsTr("Open"), "status": root.valueOf(root.barrier, "isOpen") },
                { "title": qsTr("Loop A engaged"), "status": root.valueOf(root.barrier, "loopA") },
                { "title": qsTr("Loop B engaged"), "status": root.valueOf(root.barrier, "loopB") }
            ]
        }

        StatusBox {
            objectName: "rfidBox"
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 1
            Layout.fillWidth: true
            title: qsTr("RFID")
            status: root.readerStatus
            rows: [
                { "title": qsTr("Status"), "status": root.readerStatus },
                { "title": qsTr("UID"), "status": root.valueOf(root.rfid, "uid") },
                { "title": qsTr("Manufacturer"), "status": root.valueOf(root.rfid, "manufacturer") },
                { "title": qsTr("Model"), "status": root.valueOf(root.rfid, "model") },
                { "title": qsTr("Firmware"), "status": root.valueOf(root.rfid, "firmware") },
                { "title": qsTr("Software"), "status": root.valueOf(root.rfid, "software") },
                { "title": "State", "status": root.valueOf(root.rfid, "state") },
                { "title": qsTr("Error"), "status": root.valueOf(root.rfid, "error") },
                { "title": qsTr("Active card"), "status": root.valueOf(root.rfid, "activeCardUid") }
            ]
        }
    }

    Button {
        objectName: "configureButton"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        width: columns.width / 2
        height: root.height / 10
        highlighted: true
        text: qsTr("Configure")
        onClicked: {
            Qt.inputMethod.hide();
            root.StackView.view.push(Qt.resolvedUrl("TerminalConfig.qml"));
        }
    }
}
