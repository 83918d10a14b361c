import QtQuick 2.15
import QtQuick.Controls 2.15
import "../../controls"

// The diagnostics page of the settings menu: the peripherals on page 1, the card
// devices, tests and checks on page 2. Each switch builds the page anew, so a
// page's flags and popups start fresh.
Item {
    id: root
    objectName: "diagnosticsPage"

    property int currentPage: 1
    property int textSizeLarge: 14
    property int textSizeMedium: 12
    property int textSizeSmall: 10

    // The settings stack this page was pushed onto; the card page pushes its
    // colour page there and leaves through it after a saved report.
    readonly property var stack: StackView.view

    Loader {
        id: pageLoader
        objectName: "diagnosticsLoader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: arrows.top
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 20
        anchors.bottomMargin: 10
        source: root.currentPage === 1 ? "PeripheralDiagnostics.qml" : "CardDiagnostics.qml"
    }

    Row {
        id: arrows
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 20
        spacing: 30

        ImageBox {
            objectName: "pageLeft"
            icon: "qrc:/qml/images/Icons/chevron-left.svg"
            iconSize: Qt.size(50, 50)
            iconColor: "black"
            opacity: root.currentPage === 1 ? 0.3 : 1.0
            enabled: root.currentPage !== 1

            MouseArea {
                anchors.fill: parent
                onClicked: root.currentPage = 1
            }
        }

        Text {
            objectName: "pageNumber"
            anchors.verticalCenter: parent.verticalCenter
            text: root.currentPage + " / 2"
            font.pixelSize: 20
        }

        ImageBox {
            objectName: "pageRight"
            icon: "qrc:/qml/images/Icons/chevron-right.svg"
            iconSize: Qt.size(50, 50)
            iconColor: "black"
            opacity: root.currentPage === 2 ? 0.3 : 1.0
            enabled: root.currentPage !== 2

            MouseArea {
                anchors.fill: parent
                onClicked: root.currentPage = 2
            }
        }
    }
}
