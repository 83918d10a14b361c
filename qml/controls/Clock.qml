import QtQuick 2.15

// The date and time in the header. It is also the technician's way in: a long
// press, or three taps within a second, emits pressAndHold.
Item {
    id: root

    signal pressAndHold()
    signal clicked()

    property var locale: Qt.locale()
    property int longPressMsec: 800
    property string dateFormat: "ddd, d MMM yyyy"
    property string timeFormat: "hh:mm:ss"

    QtObject {
        id: d
        property int tapCount: 0
    }

    function refresh() {
        const now = new Date();
        dateText.text = now.toLocaleDateString(root.locale, root.dateFormat);
        timeText.text = now.toLocaleTimeString(root.locale, root.timeFormat);
    }

    implicitWidth: 200
    implicitHeight: 65

    Column {
        anchors.right: parent.right
        anchors.rightMargin: 25
        anchors.verticalCenter: parent.verticalCenter

        Text {
            id: dateText
            objectName: "dateText"
            anchors.right: parent.right
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pixelSize: 20
            font.weight: Font.Medium
            font.letterSpacing: 0.2
        }

        Text {
            id: timeText
            objectName: "timeText"
            anchors.right: parent.right
            color: "#112D63"
            font.family: "DejaVu Sans"
            font.pixelSize: 42
            font.bold: true
            font.letterSpacing: 0.8
        }
    }

    Timer {
        interval: 1000
        repeat: true
        running: true
        triggeredOnStart: true
        onTriggered: root.refresh()
    }

    Timer {
        id: tapTimer
        interval: 1000
        onTriggered: {
            console.log("[QML][Clock] Press time expired : " + d.tapCount + " click(s)");
            if (d.tapCount > 2) {
                console.log("[QML][Clock] More than 2 taps detected within 1 sec.");
                root.pressAndHold();
            }
            d.tapCount = 0;
        }
    }

    MouseArea {
        anchors.fill: parent
        onPressed: {
            d.tapCount += 1;
            if (!tapTimer.running)
                tapTimer.start();
        }
        onClicked: root.clicked()
        onPressAndHold: {
            console.log("[QML][Clock] Press and hold detected");
            tapTimer.stop();
            d.tapCount = 0;
            root.pressAndHold();
        }
    }
}
