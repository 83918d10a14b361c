import QtQuick 2.15

// The header of the passage screens: the authority's logo and the clock, whose
// hidden gesture asks for the settings login.
Item {
    id: root

    signal magicButtonPressed()

    implicitHeight: 120

    Image {
        anchors.left: parent.left
        anchors.leftMargin: 25
        anchors.verticalCenter: parent.verticalCenter
        width: 266
        height: 74
        sourceSize: Qt.size(266, 74)
        fillMode: Image.Stretch
        source: "qrc:/qml/images/Icons/diro-logo-top-gr.svg"
    }

    Clock {
        objectName: "clock"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        dateFormat: "dd-MM-yyyy"
        timeFormat: "hh:mm"
        onClicked: console.log("[QML] Clock tapped.")
        onPressAndHold: root.magicButtonPressed()
    }
}
