import QtQuick 2.15
import "../controls"

// The terminal cannot serve: the headline and why, as the manager gives it (the
// terminal's own reason, or the lost link's).
Item {
    Column {
        anchors.verticalCenter: parent.verticalCenter
        width: parent.width
        spacing: 35

        MessageScreen {
            width: parent.width
            // The icon and two lines need more than the block's 100 pixels; the
            // text box below must not run into them.
            height: Math.max(100, implicitHeight)
            messageLang1: manager.dynTr + qsTr("Out-of-order")
            messageLang2: "Out-of-order"
            icon: "qrc:/qml/images/Icons/warning.svg"
            iconSize: Qt.size(150, 150)
            iconColor: "#db4a37"
        }

        TextBox {
            objectName: "OutOfOrderMessage"
            width: parent.width
            leftMargin: 50
            rightMargin: 50
            text: manager.outOfOrderReason
            textSize: 20
            textColor: "#333333"
        }
    }
}
