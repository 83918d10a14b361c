import QtQuick 2.15
import "../controls"

// The terminal is not registered with the card back office: what the operator
// needs to register it, the serial number and the Ethernet address.
Item {
    id: root

    // An interface without an address shows empty fields.
    readonly property var ipv4: network && network.ethernet ? network.ethernet.ipv4 : null

    Column {
        anchors.top: parent.top
        anchors.topMargin: 70
        width: parent.width

        TextBox {
            objectName: "notRegistered"
            width: parent.width
            text: manager.dynTr + qsTr("Not Registered")
            textSize: 32
            textBold: true
            textColor: "#112D63"
        }

        TextBox {
            width: parent.width
            text: "Not Registered"
            textSize: 27
            textColor: "#4c576b"
            opacity: 0.8
        }

        Item { width: 1; height: 60 }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 60

            Repeater {
                model: [
                    { "caption": manager.dynTr + qsTr("Device S/N"), "value": terminal.serialNum },
                    { "caption": manager.dynTr + qsTr("IP Address"), "value": root.ipv4 ? root.ipv4.address : "" },
                    { "caption": manager.dynTr + qsTr("Subnet Mask"), "value": root.ipv4 ? root.ipv4.mask : "" },
                    { "caption": manager.dynTr + qsTr("Gateway"), "value": root.ipv4 ? root.ipv4.gateway : "" }
                ]

                Column {
                    spacing: 10

                    TextBox {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.caption
                        textSize: 14
                        textBold: true
                        textColor: "#333333"
                    }

                    TextBox {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: modelData.value
                        textSize: 14
                        textColor: "#333333"
                    }
                }
            }
        }
    }
}
