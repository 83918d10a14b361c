import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls"
import "NetworkRules.js" as Rules

// The wired interface's settings: the mode, written at once, and in manual mode
// the five addresses, which Save checks before anything is sent.
Page {
    id: page
    objectName: "ethernetConfigPage"

    readonly property var ethernet: network.ethernet
    readonly property bool manual: modeBox.currentIndex === 1

    // The first failing check's message, or "" when the settings may be sent.
    // Auto mode leaves the addresses to the service, so nothing is checked.
    function problem() {
        if (!manual)
            return "";
        if (addressField.text === "")
            return qsTr("IPv4 address cannot be empty in 'manual' mode");
        if (maskField.text === "")
            return qsTr("IPv4 netmask cannot be empty in 'manual' mode");
        if (!Rules.isValidAddress(addressField.text))
            return qsTr("IPv4 address is not a valid IP address");
        if (!Rules.isValidAddress(maskField.text))
            return qsTr("IPv4 netmask is not a valid IP address");
        if (!Rules.isValidAddress(gatewayField.text))
            return qsTr("IPv4 gateway is not a valid IP address");
        if (!Rules.isValidAddress(dns0Field.text))
            return qsTr("IPv4 DNS #0 is not a valid IP address");
        if (!Rules.isValidAddress(dns1Field.text))
            return qsTr("IPv4 DNS #1 is not a valid IP address");
        return "";
    }

    function save() {
        Qt.inputMethod.hide();
        const refusal = problem();
        if (refusal !== "") {
            console.log("[QML] Ethernet configuration not saved : " + refusal);
            popup.text = refusal;
            popup.open();
            return;
        }
        ethernet.config.address = addressField.text;
        ethernet.config.mask = maskField.text;
        ethernet.config.gateway = gatewayField.text;
        ethernet.config.dns0 = dns0Field.text;
        ethernet.config.dns1 = dns1Field.text;
        ethernet.save();
        page.StackView.view.pop();
    }

    ColumnLayout {
        width: parent.width * 0.8
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 10
        spacing: 0

        Label {
            Layout.preferredHeight: 40
            verticalAlignment: Text.AlignVCenter
            text: qsTr("Ethernet Configuration")
            color: Material.accent
            font.pixelSize: 20
        }

        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 40
            rowSpacing: 0

            Label {
                text: qsTr("Mode")
                font.pixelSize: 16
            }
            ComboBox {
                id: modeBox
                objectName: "modeBox"
                // A tap beside the open list only closes it.
                popup.modal: true
                popup.dim: false
                Layout.fillWidth: true
                model: ["auto", "manual"]
                currentIndex: page.ethernet.method === "auto" ? 0 : 1
                onActivated: page.ethernet.method = currentText
            }

            Label { text: "IPV4 Address"; font.pixelSize: 16 }
            NetworkAddressField {
                id: addressField
                objectName: "addressField"
                enabled: page.manual
                text: page.ethernet.config.address
            }

            Label { text: "IPV4 Netmask"; font.pixelSize: 16 }
            NetworkAddressField {
                id: maskField
                objectName: "maskField"
                enabled: page.manual
                text: page.ethernet.config.mask
            }

            Label { text: "IPV4 Gateway"; font.pixelSize: 16 }
            NetworkAddressField {
                id: gatewayField
                objectName: "gatewayField"
                enabled: page.manual
                text: page.ethernet.config.gateway
            }

            Label { text: "DNS #0"; font.pixelSize: 16 }
            NetworkAddressField {
                id: dns0Field
                objectName: "dns0Field"
                enabled: page.manual
                text: page.ethernet.config.dns0
            }

            Label { text: "DNS #1"; font.pixelSize: 16 }
            NetworkAddressField {
                id: dns1Field
                objectName: "dns1Field"
                enabled: page.manual
                text: page.ethernet.config.dns1
            }
        }
    }

    Row {
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
        height: page.height / 10
        spacing: 30

        Button {
            objectName: "ethernetBackButton"
            width: page.width * 0.4 - 15
            height: parent.height
            text: qsTr("Back")
            onClicked: {
                Qt.inputMethod.hide();
                page.StackView.view.pop();
            }
        }

        Button {
            objectName: "ethernetSaveButton"
            width: page.width * 0.4 - 15
            height: parent.height
            highlighted: true
            text: qsTr("Save")
            onClicked: page.save()
        }
    }

    CustomPopup {
        id: popup
        objectName: "ethernetConfigPopup"
    }
}
