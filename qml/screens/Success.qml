import QtQuick 2.15
import "../controls"

// The passage went through: the plate stays in view, also when none was read,
// so the screen keeps its shape from truck to truck.
Item {
    Plate {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        plateTypeLang1: manager.dynTr + qsTr("License Plate")
        plateTypeLang2: "License Plate"
    }

    MessageScreen {
        anchors.top: parent.top
        anchors.topMargin: 180
        anchors.left: parent.left
        anchors.right: parent.right
        plateVisible: true
        trBackend: true
        messageLang1: manager.message
        messageLang2: manager.messageTr
        icon: "qrc:/qml/images/Icons/valid.svg"
        iconSize: Qt.size(130, 130)
        iconColor: "#41b987"
    }
}
