import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// The network tab "General": the overall state and the primary connection.
Item {
    id: root
    objectName: "networkPriPage"

    readonly property var connection: network.primaryConnection

    Column {
        width: parent.width * 0.8
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 10

        Label {
            height: 40
            verticalAlignment: Text.AlignVCenter
            text: qsTr("Primary Connection")
            color: Material.accent
            font.pixelSize: 20
        }

        NetworkValueRow { objectName: "priConnectionState"; width: parent.width; caption: qsTr("Connection State"); value: network.connectionState }
        NetworkValueRow { objectName: "priConnectivity"; width: parent.width; caption: qsTr("Connectivity"); value: network.connectivity }
        NetworkValueRow { width: parent.width; caption: qsTr("Hostname"); value: network.hostname }
        NetworkValueRow { width: parent.width; caption: qsTr("Connection Type"); value: root.connection.type }
        NetworkValueRow { width: parent.width; caption: qsTr("Interface"); value: root.connection.interface }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 Address"); value: root.connection.ipv4.address }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 Netmask"); value: root.connection.ipv4.mask }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 Gateway"); value: root.connection.ipv4.gateway }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 DNS"); value: root.connection.ipv4.dns0 }
    }
}
