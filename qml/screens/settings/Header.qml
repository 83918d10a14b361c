import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// The settings pages' own tool bar: back to the list, the open page's title and
// the menu of the program's endings and the logout.
ToolBar {
    id: root

    property alias title: titleLabel.text
    property bool backVisible: false

    signal backClicked()
    signal commandRequested(string command)
    signal logoutRequested()

    ToolButton {
        id: backButton
        objectName: "backButton"
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        height: 60
        width: 60
        visible: root.backVisible
        icon.source: "qrc:/qml/images/Icons/chevron-left.svg"
        icon.width: 40
        icon.height: 40
        onClicked: root.backClicked()
    }

    Label {
        id: titleLabel
        objectName: "settingsTitle"
        anchors.left: backButton.right
        anchors.right: menuButton.left
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: 28
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
    }

    ToolButton {
        id: menuButton
        objectName: "menuButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        height: 60
        width: 60
        icon.source: "qrc:/qml/images/Icons/menu.png"
        icon.width: 32
        icon.height: 32
        onClicked: menu.open()

        Menu {
            id: menu
            objectName: "settingsMenu"
            y: menuButton.height
            // A tap beside the menu only closes it: the page under the tap
            // is not tapped as well.
            modal: true
            dim: false
            // A choice acts once the menu has closed: a screen changed while a
            // modal menu is still closing keeps its overlay, which then eats
            // the next technician's taps.
            property string chosen
            onClosed: {
                const command = chosen;
                chosen = "";
                if (command === "logout")
                    root.logoutRequested();
                else if (command !== "")
                    root.commandRequested(command);
            }

            MenuItem {
                text: manager.dynTr + qsTr("Restart Application")
                onTriggered: menu.chosen = "restart"
            }
            MenuItem {
                text: manager.dynTr + qsTr("Reboot")
                onTriggered: menu.chosen = "reboot"
            }
            MenuItem {
                text: manager.dynTr + qsTr("Shutdown")
                onTriggered: menu.chosen = "shutdown"
            }
            MenuItem {
                text: manager.dynTr + qsTr("Logout")
                onTriggered: menu.chosen = "logout"
            }
        }
    }

    // A menu left open over a hidden header would greet the next technician.
    onVisibleChanged: menu.close()
}
