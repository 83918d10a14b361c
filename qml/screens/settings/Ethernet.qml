import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// The network tab "Ethernet": the wired interface as the network service
// reports it. It lives in the network page's swipe view, not on the stack, so
// the network page opens the configuration page when asked.
Item {
    id: root
    objectName: "ethernetPage"

    signal configureRequested()

    readonly property var ethernet: network.ethernet

    Column {
        width: parent.width * 0.8
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 10

        Label {
            height: 40
            verticalAlignment: Text.AlignVCenter
            text: qsTr("Connection State")
            color: Material.accent
            font.pixelSize: 20
        }

        NetworkValueRow { objectName: "ethernetState"; width: parent.width; caption: qsTr("State"); value: root.ethernet.state }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 Address"); value: root.ethernet.ipv4.address }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 Netmask"); value: root.ethernet.ipv4.mask }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 Gateway"); value: root.ethernet.ipv4.gateway }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 DNS#0"); value: root.ethernet.ipv4.dns0 }
        NetworkValueRow { width: parent.width; caption: qsTr("IPv4 DNS#1"); value: root.ethernet.ipv4.dns1 }
        NetworkValueRow { width: parent.width; caption: qsTr("MAC"); value: root.ethernet.mac }
        NetworkValueRow { width: parent.width; caption: qsTr("Interface"); value: root.ethernet.interface }
        NetworkValueRow { width: parent.width; caption: qsTr("State Change Reason"); value: root.ethernet.reason }
    }

    Button {
        objectName: "configureButton"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width * 0.4
        height: root.height / 10
        highlighted: true
        text: qsTr("Configure")
        onClicked: {
            Qt.inputMethod.hide();
            root.configureRequested();
        }
    }
}
