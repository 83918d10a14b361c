import QtQuick 2.15
import QtQuick.Window 2.15

// The main window; the screens come with the interface.
Window {
    x: 0
    y: -1 // one pixel above the top edge, as the target display needs
    width: 1024
    height: 600
    visible: true
    color: "#FFFFFF"
    title: "RARUVedidede"

    Text {
        anchors.centerIn: parent
        text: Qt.application.name + " " + Qt.application.version
        color: "#112D63"
        font.family: "DejaVu Sans"
        font.pointSize: 30
        font.bold: true
    }
}
