import QtQuick 2.15
import "../controls"

// The passage failed: the headline, and under it the passage's own error text,
// which comes from the engines untranslated.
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
            messageLang1: manager.dynTr + qsTr("Transaction error")
            messageLang2: "Transaction error"
            icon: "qrc:/qml/images/Icons/invalid.svg"
            iconSize: Qt.size(150, 150)
            iconColor: "#db4a37"
        }

        TextBox {
            objectName: "ErrorMessage"
            width: parent.width
            height: 100
            leftMargin: 50
            rightMargin: 50
            text: manager.message
            textSize: 14
            textColor: "#333333"
        }
    }
}
