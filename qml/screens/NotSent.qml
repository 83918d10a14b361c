import QtQuick 2.15
import "../controls"

// A reboot or shutdown announced on the busy screen will not come: the
// headline, and under it which request was dropped and why, untranslated as
// the program logs it.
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
            messageLang1: manager.dynTr + qsTr("Request not sent")
            messageLang2: "Request not sent"
            icon: "qrc:/qml/images/Icons/warning.svg"
            iconSize: Qt.size(150, 150)
            iconColor: "#db4a37"
        }

        TextBox {
            objectName: "NotSentMessage"
            width: parent.width
            leftMargin: 50
            rightMargin: 50
            text: manager.message
            textSize: 20
            textColor: "#333333"
        }
    }
}
