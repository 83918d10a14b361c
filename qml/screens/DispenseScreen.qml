import QtQuick 2.15
import "../controls"

// The entry terminal waiting for the driver: the plate read so far and the
// request to press the button.
Item {
    Plate {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        plateTypeLang1: manager.dynTr + qsTr("Front License Plate")
        plateTypeLang2: "Front License Plate"
    }

    MessageScreen {
        anchors.top: parent.top
        anchors.topMargin: 240
        anchors.left: parent.left
        anchors.right: parent.right
        iconTop: false
        messageLang1: manager.dynTr + qsTr("Press button to issue card")
        messageLang2: "Press button to issue card"
        icon: "qrc:/qml/images/Icons/chevron-down.svg"
    }
}
