import QtQuick 2.15

// One word-wrapped label on a transparent box: the text block of the passage screens.
Rectangle {
    id: root

    property alias text: label.text
    property int textSize: 16
    property int textHAlign: Text.AlignHCenter
    property int textVAlign: Text.AlignVCenter
    property bool textBold: false
    property real textLetterSpacing: 1.0
    property int leftMargin: 0
    property int rightMargin: 0
    property color textColor: "#112D63"

    color: "transparent"
    implicitWidth: label.implicitWidth + leftMargin + rightMargin
    implicitHeight: label.implicitHeight

    Text {
        id: label
        anchors.fill: parent
        anchors.leftMargin: root.leftMargin
        anchors.rightMargin: root.rightMargin
        wrapMode: Text.WordWrap
        font.family: "DejaVu Sans"
        font.pointSize: root.textSize
        font.bold: root.textBold
        font.letterSpacing: root.textLetterSpacing
        horizontalAlignment: root.textHAlign
        verticalAlignment: root.textVAlign
        color: root.textColor
    }
}
