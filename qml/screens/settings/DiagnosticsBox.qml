import QtQuick 2.15
import "../../controls"

// One box of the diagnostics pages: a white frame in the box's colour around a
// status table whose lamp is lit in the same colour, and room below the rows for
// the box's own buttons.
Rectangle {
    id: box

    property alias title: table.serviceTitle
    property alias rows: table.serviceList
    property color boxColor: "grey"
    property bool lampOn: true
    property int textSizeLarge: 14
    property int textSizeMedium: 12
    property int textSizeSmall: 10
    default property alias extras: extraArea.data

    color: "white"
    radius: 12
    border.width: 2
    border.color: boxColor
    implicitHeight: content.implicitHeight + 24

    Column {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 12
        spacing: 8

        CustomBubbleTable {
            id: table
            width: parent.width
            ledActive: box.lampOn
            ledColor: box.boxColor
            textSizeLarge: box.textSizeLarge
            textSizeMedium: box.textSizeMedium
            textSizeSmall: box.textSizeSmall
        }

        Item {
            id: extraArea
            width: parent.width
            height: childrenRect.height
            visible: children.length > 0
        }
    }
}
