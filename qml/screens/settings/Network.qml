import QtQuick 2.15
import QtQuick.Controls 2.15

// The network page: the tabs "General" and "Ethernet" over a swipe view; the
// tab and the swipe position follow each other.
Page {
    id: page
    objectName: "networkPage"

    header: TabBar {
        id: tabs
        objectName: "networkTabs"
        currentIndex: swipe.currentIndex

        TabButton {
            objectName: "generalTab"
            text: qsTr("General")
        }

        TabButton {
            objectName: "ethernetTab"
            text: qsTr("Ethernet")
        }
    }

    SwipeView {
        id: swipe
        objectName: "networkSwipe"
        anchors.fill: parent
        clip: true
        currentIndex: tabs.currentIndex

        NetworkPri {}

        Ethernet {
            onConfigureRequested: page.StackView.view.push("qrc:/qml/screens/settings/EthernetConfig.qml")
        }
    }
}
