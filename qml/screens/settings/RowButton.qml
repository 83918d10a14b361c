import QtQuick 2.15
import QtQuick.Controls 2.15
import QtGraphicalEffects 1.15

// One row of the settings list: icon, title and hint, and an arrow to the page.
Button {
    id: control

    property int margin: 15
    property color fontColor: "#e7e7e7"
    property url rightAlignedIconSource: "qrc:/qml/images/Icons/arrow-right.svg"
    property url buttonIcon
    property string hint

    contentItem: Item {
        Image {
            id: leftIcon
            anchors.left: parent.left
            anchors.leftMargin: control.margin
            anchors.verticalCenter: parent.verticalCenter
            width: height
            height: textBlock.height
            sourceSize: Qt.size(width, height)
            fillMode: Image.PreserveAspectFit
            source: control.buttonIcon
            visible: false
        }

        ColorOverlay {
            anchors.fill: leftIcon
            source: leftIcon
            color: control.fontColor
        }

        Column {
            id: textBlock
            anchors.left: leftIcon.right
            anchors.leftMargin: 20
            anchors.right: rightIcon.left
            anchors.rightMargin: control.margin
            anchors.verticalCenter: parent.verticalCenter

            Text {
                width: parent.width
                text: control.text
                color: control.fontColor
                font.pixelSize: Math.max(1, control.height / 4)
                elide: Text.ElideRight
            }

            Text {
                width: parent.width
                text: control.hint
                color: control.fontColor
                opacity: 0.6
                font.pixelSize: Math.max(1, control.height / 8)
                elide: Text.ElideRight
            }
        }

        Image {
            id: rightIcon
            anchors.right: parent.right
            anchors.rightMargin: control.margin
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(1, control.height / 4)
            height: width
            sourceSize: Qt.size(width, height)
            fillMode: Image.PreserveAspectFit
            source: control.rightAlignedIconSource
            visible: false
        }

        ColorOverlay {
            anchors.fill: rightIcon
            source: rightIcon
            color: control.fontColor
        }
    }

    background: Rectangle {
        implicitHeight: 60
        gradient: Gradient {
            GradientStop { position: 0.0; color: control.pressed ? "#222" : "#333" }
            GradientStop { position: 1.0; color: "#222" }
        }

        Rectangle {
            anchors.top: parent.top
            width: parent.width
            height: 1
            color: "#444"
            visible: !control.pressed
        }

        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: "#000"
        }
    }
}
