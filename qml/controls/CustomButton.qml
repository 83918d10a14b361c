import QtQuick 2.15
import QtGraphicalEffects 1.15

// A touch button with an optional tinted icon and a ripple from the press point,
// so that a press on the touch screen is seen at once.
Item {
    id: root

    signal clicked()
    signal pressed()
    signal released()

    property bool scaleAnimationEnabled: false
    property real scaleAnimation: 0.9
    readonly property bool isPressed: mouseArea.pressed
    property string text
    property bool flat: true
    property bool fillAnimationEnabled: true
    property color fillColor: color
    property int fillAnimationDuration: 300
    property color borderColor: "transparent"
    property int borderWidth: 0
    property color colorPressed: "transparent"
    property color color: "#f3f3f3"
    property real radius: 0
    property color textColor: "black"

    property alias style: label.style
    property alias lineHeight: label.lineHeight
    property alias textFormat: label.textFormat
    property alias wrapMode: label.wrapMode
    property alias textOpacity: label.opacity
    property alias horizontalAlignment: label.horizontalAlignment
    property alias verticalAlignment: label.verticalAlignment
    property alias pointSize: label.font.pointSize
    property alias pixelSize: label.font.pixelSize
    property alias bold: label.font.bold
    property alias italic: label.font.italic
    property alias wordSpacing: label.font.wordSpacing
    property alias letterSpacing: label.font.letterSpacing
    property alias family: label.font.family
    property alias weight: label.font.weight

    property url icon
    property color iconColor: "transparent"
    property size iconSize: Qt.size(30, 30)

    implicitWidth: 100
    implicitHeight: 60

    DropShadow {
        anchors.fill: background
        source: background
        visible: !root.flat && !root.isPressed
        horizontalOffset: 3
        verticalOffset: 3
        radius: 8
        samples: 16
        color: Qt.rgba(0, 0, 0, 128 / 255)
        scale: background.scale
    }

    Rectangle {
        id: background
        anchors.fill: parent
        radius: root.radius
        // A transparent pressed colour means the button keeps its colour while pressed.
        color: root.isPressed && root.colorPressed.a > 0 ? root.colorPressed : root.color
        border.color: root.borderColor
        border.width: root.borderWidth
        scale: root.isPressed && root.scaleAnimationEnabled ? root.scaleAnimation : 1.0
        Behavior on scale {
            NumberAnimation { duration: 100 }
        }
    }

    Item {
        id: ripple
        anchors.fill: background
        scale: background.scale
        clip: true

        Rectangle {
            id: circle
            property real centerX: 0
            property real centerY: 0
            x: centerX - width / 2
            y: centerY - height / 2
            width: 0
            height: width
            radius: width / 2
            color: Qt.darker(root.fillColor, 1.5)
            visible: fillAnimation.running
        }

        NumberAnimation {
            id: fillAnimation
            target: circle
            property: "width"
            from: 0
            to: 3 * Math.max(root.width, root.height)
            duration: root.fillAnimationDuration
        }
    }

    Item {
        id: iconArea
        visible: root.icon.toString() !== ""
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: visible ? root.width * 0.35 : 0

        Image {
            id: iconImage
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: 10
            width: root.iconSize.width
            height: root.iconSize.height
            sourceSize: root.iconSize
            source: root.icon
            fillMode: Image.PreserveAspectFit
            visible: false
        }

        ColorOverlay {
            anchors.fill: iconImage
            source: iconImage
            color: root.iconColor
        }
    }

    Text {
        id: label
        anchors.left: iconArea.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        text: root.text
        color: root.textColor
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.family: "DejaVu Sans"
        font.pointSize: 12
    }

    MouseArea {
        id: mouseArea
        anchors.fill: parent
        onPressed: function (mouse) {
            if (root.fillAnimationEnabled) {
                fillAnimation.stop();
                circle.centerX = mouse.x;
                circle.centerY = mouse.y;
                fillAnimation.start();
            }
            root.pressed();
        }
        onReleased: root.released()
        onClicked: root.clicked()
    }
}
