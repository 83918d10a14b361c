import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../controls"

// Shown while the terminal starts, a passage is on its way, or the program ends:
// the manager's message with a running indicator, and the plate once it is read.
Item {
    id: root

    Plate {
        id: plate
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        plateVisible: manager.plate !== ""
        plateTypeLang1: manager.dynTr + qsTr("License Plate")
        plateTypeLang2: "License Plate"
    }

    Column {
        width: parent.width
        y: plate.plateVisible ? 210 : (root.height - height) / 2
        spacing: 30

        TextBox {
            objectName: "message"
            width: parent.width
            text: manager.message
            textSize: 30
            textBold: true
            textColor: "#112D63"
        }

        TextBox {
            objectName: "messageTr"
            width: parent.width
            visible: manager.messageTr !== manager.message
            text: manager.messageTr
            textSize: 25
            textColor: "#4c576b"
            opacity: 0.8
        }

        BusyIndicator {
            objectName: "busyIndicator"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(root.width, root.height) / 5
            height: width
            // The animation costs frames on the board; only the shown page runs it.
            running: root.visible
            Material.accent: "#009FDF"
        }
    }
}
