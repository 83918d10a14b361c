import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "NetworkRules.js" as Rules

// One row of the network pages: the caption on the left, the value on the right
// in the colour its caption calls for.
Item {
    id: row

    property string caption
    property string value
    readonly property string shade: Rules.valueShade(caption, value)

    implicitHeight: 34

    Label {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        text: row.caption
        font.pixelSize: 16
    }

    Label {
        objectName: "value"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        text: row.value
        font.pixelSize: 16
        color: row.shade === "green" ? Material.color(Material.Green)
             : row.shade === "amber" ? Material.color(Material.Amber)
             : row.shade === "red" ? Material.color(Material.Red)
             : Material.foreground
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Material.dividerColor
    }
}
