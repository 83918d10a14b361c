import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15

// An icon centred across its layout's width and tinted in one colour, so that one
// drawing serves every screen colour.
Rectangle {
    id: root

    property url icon
    property size iconSize: Qt.size(50, 50)
    property color iconColor: "#112D63"

    color: "transparent"
    Layout.fillWidth: true
    implicitWidth: image.width
    implicitHeight: image.height

    Image {
        id: image
        anchors.centerIn: parent
        width: root.iconSize.width
        height: root.iconSize.height
        sourceSize: root.iconSize
        source: root.icon
        asynchronous: true
        fillMode: Image.PreserveAspectFit
        visible: false
    }

    ColorOverlay {
        anchors.fill: image
        source: image
        color: root.iconColor
    }
}
