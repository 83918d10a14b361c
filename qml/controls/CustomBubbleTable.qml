import QtQuick 2.15
import QtQuick.Controls.Material 2.15

// A titled status table: one row per {title, status} entry, each value coloured
// so that a fault stands out, with a status light beside the title.
Column {
    id: root

    property bool ledActive: false
    property color ledColor: "transparent"
    property string serviceTitle
    property var serviceList: []
    property int textSizeLarge: 15
    property int textSizeMedium: 13
    property int textSizeSmall: 8
    property int radiusSize: 16

    // Rows whose value is a fault when it equals the one given here.
    readonly property var faultValues: ({
        "Service": false,
        "Device Active": false,
        "Catridge Status": "empty",
        "Catridge Percent": 0,
        "Catridge Door Opened": true,
        "Jammed": true,
        "Device State": 5,
        "State": 3,
        "Reason": "Disconnected"
    })

    // Cameras report "ON" and "OFF"; the table speaks of OK and Error, and of
    // Pending... until a camera has answered.
    function shownValue(status) {
        if (serviceTitle === "Camera")
            return status === "ON" ? "OK" : status === "OFF" ? "Error" : "Pending...";
        return status === undefined || status === null ? "" : String(status);
    }

    function valueColor(title, shown) {
        if (serviceTitle === "Camera") {
            if (shown === "OK")
                return Material.color(Material.Green);
            return shown === "Pending..." ? Material.color(Material.Amber) : Material.color(Material.Red);
        }
        if (faultValues.hasOwnProperty(title))
            return shown === String(faultValues[title]) ? Material.color(Material.Red)
                                                        : Material.color(Material.Green);
        return shown === "Error" || shown === "Failed" ? Material.color(Material.Red)
                                                       : Material.color(Material.Blue);
    }

    spacing: 6

    Item {
        width: root.width
        height: Math.max(titleText.implicitHeight, led.height)

        Text {
            id: titleText
            anchors.left: parent.left
            anchors.right: led.left
            anchors.verticalCenter: parent.verticalCenter
            text: root.serviceTitle
            font.family: "DejaVu Sans"
            font.pixelSize: root.textSizeLarge
            font.bold: true
            elide: Text.ElideRight
            color: root.Material.foreground
        }

        Rectangle {
            id: led
            objectName: "statusLight"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: root.radiusSize
            height: width
            radius: width / 2
            visible: root.radiusSize > 0
            color: root.ledActive ? root.ledColor : "transparent"
            border.width: root.ledActive ? 0 : 1
            border.color: "#bdbdbd"
        }
    }

    Repeater {
        model: root.serviceList

        Item {
            readonly property string rowTitle: modelData && modelData.title !== undefined ? String(modelData.title)
                                                                                        : "No Title"
            readonly property string rowValue: root.shownValue(modelData ? modelData.status : undefined)
            width: root.width
            height: Math.max(rowTitleText.implicitHeight, rowValueText.implicitHeight)

            Text {
                id: rowTitleText
                anchors.left: parent.left
                anchors.right: rowValueText.left
                anchors.rightMargin: 8
                text: parent.rowTitle
                font.family: "DejaVu Sans"
                font.pixelSize: root.textSizeMedium
                elide: Text.ElideRight
                color: root.Material.foreground
            }

            Text {
                id: rowValueText
                objectName: "rowValue"
                anchors.right: parent.right
                text: parent.rowValue
                font.family: "DejaVu Sans"
                font.pixelSize: root.textSizeMedium
                color: root.valueColor(parent.rowTitle, parent.rowValue)
            }
        }
    }
}
