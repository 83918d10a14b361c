import QtQuick 2.15
import "../controls"

// The exit terminal waiting for the card: the plates read so far and the
// request to insert the card.
Item {
    Plate {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        plateTypeLang1: manager.dynTr + qsTr("Rear License Plate")
        plateTypeLang2: "Rear License Plate"
    }

    MessageScreen {
        anchors.top: parent.top
        anchors.topMargin: 240
        anchors.left: parent.left
        anchors.right: parent.right
        iconTop: false
        messageLang1: manager.dynTr + qsTr("Insert your card")
        messageLang2: "Insert your card"
        icon: "qrc:/qml/images/Icons/chevron-down.svg"
    }
}
