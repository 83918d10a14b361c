import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import QtGraphicalEffects 1.15

// A round icon button that sinks when pressed.
Item {
    id: root

    signal clicked()
    signal pressAndHold()

    property url icon
    property int radius: 25
    property int iconSize: 30
    property color iconColor: "#43496a"
    property color buttonColor: Material.accent
    property bool dropShadow: true
    property bool pngImage: false

    implicitWidth: 2 * radius
    implicitHeight: 2 * radius
    scale: mouseArea.pressed ? 0.8 : 1.0

    DropShadow {
        anchors.fill: circle
        source: circle
        visible: root.dropShadow && !mouseArea.pressed
        horizontalOffset: 3
        verticalOffset: 3
        radius: 8
        samples: 16
        color: Qt.rgba(0, 0, 0, 128 / 255)
    }

    Rectangle {
        id: circle
        anchors.centerIn: parent
        width: 2 * root.radius
        height: width
        radius: root.radius
        color: root.buttonColor
    }

    // A PNG brings its own colours; the line icons are tinted.
    Image {
        id: image
        anchors.centerIn: parent
        width: root.iconSize
        height: root.iconSize
        sourceSize: Qt.size(root.iconSize, root.iconSize)
        fillMode: Image.PreserveAspectFit
        source: root.icon
        visible: root.pngImage
    }

    ColorOverlay {
        anchors.fill: image
        source: image
        color: root.iconColor
        visible: !root.pngImage
    }

    MouseArea {
        id: mouseArea
        anchors.fill: parent
        onClicked: root.clicked()
        onPressAndHold: root.pressAndHold()
    }
}
