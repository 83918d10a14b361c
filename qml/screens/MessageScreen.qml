import QtQuick 2.15
import QtQuick.Layouts 1.15
import "../controls"

// The message block of the passage screens: an icon and a message, with the
// English text under a translated one so that a driver reading neither language
// well still gets one he can read.
Item {
    id: root

    property bool iconTop: true
    // Set by the success screen; the block itself shows no plate.
    property bool plateVisible: false
    property bool trBackend: false
    property int textSizeMedium: 30
    property int spacingSize: 20
    property string messageLang1
    property string messageLang2
    property url icon
    property size iconSize: Qt.size(50, 50)
    property color iconColor: "#112D63"

    implicitWidth: grid.implicitWidth
    implicitHeight: grid.implicitHeight

    GridLayout {
        id: grid
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width
        columns: 1
        rowSpacing: 0

        ImageBox {
            objectName: "messageIcon"
            Layout.row: root.iconTop ? 0 : 2
            Layout.topMargin: root.iconTop ? 0 : root.spacingSize
            Layout.bottomMargin: root.iconTop ? root.spacingSize : 0
            icon: root.icon
            iconSize: root.iconSize
            iconColor: root.iconColor
        }

        TextBox {
            objectName: "messageLang1"
            Layout.row: root.iconTop ? 1 : 0
            Layout.fillWidth: true
            text: root.messageLang1
            textSize: root.textSizeMedium
            textBold: true
            textColor: "#112D63"
        }

        TextBox {
            objectName: "messageLang2"
            Layout.row: root.iconTop ? 2 : 1
            Layout.fillWidth: true
            visible: root.messageLang2 !== root.messageLang1
            text: root.messageLang2
            textSize: 25
            textColor: "#4c576b"
            opacity: 0.8
        }
    }
}
