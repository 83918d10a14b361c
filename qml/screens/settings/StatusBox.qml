import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"
import "StatusRules.js" as Rules

// One box of the terminal page: a status table in a rounded white frame whose
// border tells the state of the device behind it.
Rectangle {
    id: root

    property alias title: table.serviceTitle
    property alias rows: table.serviceList
    property string status

    readonly property string statusColour: Rules.boxStatus(status)

    implicitHeight: table.implicitHeight + 30
    radius: 12
    color: "white"
    border.width: 3
    border.color: statusColour === "red" ? Material.color(Material.Red)
                : statusColour === "amber" ? Material.color(Material.Amber) : Material.color(Material.Green)

    CustomBubbleTable {
        id: table
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 15
        radiusSize: 0
    }
}
