import QtQuick 2.15

// The plate readings of the passage: the vehicle plate with its caption in the
// chosen language and in English, and on an exit terminal the container plate.
Item {
    id: root

    property string plateTypeLang1
    property string plateTypeLang2
    property bool plateVisible: true
    property int textSizeLarge: 36
    property int textSizeMedium: 16
    property int textSizeSmall: 13

    QtObject {
        id: d
        readonly property color mainColor: "#112D63"
        readonly property color secondaryColor: "#4c576b"
    }

    implicitWidth: row.implicitWidth
    implicitHeight: row.y + row.implicitHeight

    Row {
        id: row
        visible: root.plateVisible
        anchors.top: parent.top
        anchors.topMargin: 30
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 50

        Column {
            width: 320

            Text {
                objectName: "plateText"
                width: parent.width
                height: 45
                text: manager.plate
                horizontalAlignment: Text.AlignHCenter
                color: d.mainColor
                font.family: "DejaVu Sans"
                font.pointSize: root.textSizeLarge
                font.bold: true
            }

            Item { width: 1; height: 10 }

            Text {
                width: parent.width
                text: root.plateTypeLang1
                horizontalAlignment: Text.AlignHCenter
                color: d.mainColor
                font.family: "DejaVu Sans"
                font.pointSize: root.textSizeMedium
            }

            Text {
                objectName: "plateTypeEnglish"
                width: parent.width
                visible: root.plateTypeLang2 !== root.plateTypeLang1
                text: root.plateTypeLang2
                horizontalAlignment: Text.AlignHCenter
                color: d.secondaryColor
                opacity: 0.8
                font.family: "DejaVu Sans"
                font.pointSize: root.textSizeSmall
            }
        }

        Column {
            objectName: "containerColumn"
            width: 330
            visible: terminal.type === "CARD_COLLECTION_MACHINE"

            Text {
                width: parent.width
                height: 45
                text: manager.container
                horizontalAlignment: Text.AlignHCenter
                color: d.mainColor
                font.family: "DejaVu Sans"
                font.pointSize: root.textSizeLarge
                font.bold: true
            }

            Item { width: 1; height: 15 }

            Text {
                objectName: "containerCaption"
                width: parent.width
                text: manager.dynTr + qsTr("Container Plate")
                horizontalAlignment: Text.AlignHCenter
                color: d.mainColor
                font.family: "DejaVu Sans"
                font.pointSize: root.textSizeMedium
            }

            Text {
                width: parent.width
                text: "Container Plate"
                horizontalAlignment: Text.AlignHCenter
                color: d.secondaryColor
                opacity: 0.8
                font.family: "DejaVu Sans"
                font.pointSize: root.textSizeSmall
            }
        }
    }
}
