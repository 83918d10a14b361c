import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import QtGraphicalEffects 1.15

// One row of the event log: a title with its time that expands to show the
// message and a delete button.
Rectangle {
    id: root

    signal clicked()
    signal pressed()
    signal released()
    signal deleteRequest()

    property string title
    property string message
    property string time
    property bool isExpandable: false
    property bool expanded: false
    property bool hasTime: time !== ""
    property color textColor: d.lightTheme ? "#43496a" : "white"
    property bool enableColorAnimation: false
    property color decorationColor: Material.accent
    property color pressedColor: Material.accent
    property color backgroundColor: d.lightTheme ? "white" : "black"
    property bool enableLatchButton: false

    color: backgroundColor

    QtObject {
        id: d
        readonly property bool lightTheme: root.Material.theme === Material.Light
    }
    implicitHeight: Math.min(titleText.height + 30 + (expanded ? messageText.height + 30 : 0), 150)
    height: implicitHeight
    clip: true

    function restoreColor() {
        color = Qt.binding(function () { return backgroundColor; });
    }

    states: State {
        name: "pressed"
    }

    // While latched the row pulses in the pressed colour.
    SequentialAnimation {
        running: root.state === "pressed"
        loops: Animation.Infinite
        onStopped: root.restoreColor()
        ColorAnimation { target: root; property: "color"; to: root.pressedColor; duration: 150 }
        PauseAnimation { duration: 1200 }
        ColorAnimation { target: root; property: "color"; to: root.backgroundColor; duration: 150 }
    }

    ColorAnimation {
        id: flash
        target: root
        property: "color"
        from: root.pressedColor
        to: root.backgroundColor
        duration: 1000
        onStopped: root.restoreColor()
    }

    Rectangle {
        id: decoration
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        width: 16
        radius: 4
        color: root.decorationColor
    }

    Text {
        id: titleText
        anchors.left: decoration.right
        anchors.leftMargin: 15
        anchors.right: timeRow.visible ? timeRow.left : parent.right
        anchors.rightMargin: 15
        anchors.top: parent.top
        anchors.topMargin: 15
        text: root.title
        color: root.textColor
        font.family: "Roboto"
        font.pixelSize: 18
        font.weight: Font.Medium
        font.letterSpacing: 0.8
        font.bold: root.expanded
        opacity: root.expanded ? 1.0 : 0.75
        elide: root.expanded ? Text.ElideNone : Text.ElideRight
        maximumLineCount: root.expanded ? 1000 : 1
        wrapMode: root.expanded ? Text.Wrap : Text.NoWrap
    }

    Text {
        id: messageText
        visible: root.expanded
        anchors.left: titleText.left
        anchors.right: parent.right
        anchors.rightMargin: 56
        anchors.top: titleText.bottom
        anchors.topMargin: 15
        text: root.message
        color: root.textColor
        font.family: "DejaVu Sans"
        font.pixelSize: 18
        wrapMode: Text.Wrap
    }

    Row {
        id: timeRow
        visible: root.hasTime
        anchors.right: parent.right
        anchors.rightMargin: 15
        anchors.top: parent.top
        anchors.topMargin: 15
        spacing: 6

        Item {
            width: 16
            height: 16
            anchors.verticalCenter: parent.verticalCenter

            Image {
                id: clockIcon
                anchors.fill: parent
                sourceSize: Qt.size(16, 16)
                source: "qrc:/qml/images/Icons/clock.svg"
                visible: false
            }

            ColorOverlay {
                anchors.fill: clockIcon
                source: clockIcon
                color: timeText.color
            }
        }

        Text {
            id: timeText
            text: root.time
            color: d.lightTheme ? "#70758e" : root.textColor
            font.family: "Roboto"
            font.pixelSize: 14
        }
    }

    MouseArea {
        anchors.fill: parent
        onPressed: if (!root.enableLatchButton) root.pressed()
        onReleased: if (!root.enableLatchButton) root.released()
        onClicked: {
            if (root.enableLatchButton) {
                if (root.state === "pressed") {
                    root.state = "";
                    root.released();
                } else {
                    root.state = "pressed";
                    root.pressed();
                }
            }
            if (root.enableColorAnimation)
                flash.restart();
            if (root.isExpandable)
                root.expanded = !root.expanded;
            root.clicked();
        }
    }

    Item {
        id: trash
        objectName: "trashButton"
        visible: root.expanded
        anchors.right: parent.right
        anchors.rightMargin: 15
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 10
        width: 26
        height: 26

        Image {
            id: trashIcon
            anchors.fill: parent
            sourceSize: Qt.size(26, 26)
            source: "qrc:/qml/images/Icons/trash.svg"
            visible: false
        }

        ColorOverlay {
            anchors.fill: trashIcon
            source: trashIcon
            color: root.textColor
        }

        MouseArea {
            anchors.fill: parent
            onClicked: root.deleteRequest()
        }
    }
}
