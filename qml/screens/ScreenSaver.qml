import QtQuick 2.15
import "../controls"

// A page in the configured screen-saver colour with its image drawn as it is.
Rectangle {
    color: manager.screenSaverBg

    ImageBox {
        anchors.centerIn: parent
        icon: manager.screenSaverImg
        iconSize: Qt.size(300, 300)
        // A transparent tint leaves the image's own colours.
        iconColor: "transparent"
    }
}
