import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "controls"

// The main window: the header with the clock over the screen that the interface
// manager names. Every screen is built once at start and only its visibility
// changes, so a change of screen costs no loading and a screen keeps its state.
ApplicationWindow {
    id: window

    property string currentScreen
    property var cameraList: []

    // The names are the ones the interface manager sets as its screen.
    readonly property var screens: [
        { "name": "Busy", "source": "qrc:/qml/screens/Busy.qml" },
        { "name": "CollectScreen", "source": "qrc:/qml/screens/CollectScreen.qml" },
        { "name": "DispenseScreen", "source": "qrc:/qml/screens/DispenseScreen.qml" },
        { "name": "ErrorScreen", "source": "qrc:/qml/screens/ErrorScreen.qml" },
        { "name": "InitPage", "source": "qrc:/qml/screens/InitPage.qml" },
        { "name": "Login", "source": "qrc:/qml/screens/settings/Login.qml" },
        { "name": "NotSent", "source": "qrc:/qml/screens/NotSent.qml" },
        { "name": "OutOfOrder", "source": "qrc:/qml/screens/OutOfOrder.qml" },
        { "name": "Settings", "source": "qrc:/qml/screens/settings/Main.qml" },
        { "name": "Success", "source": "qrc:/qml/screens/Success.qml" }
    ]

    function readCameraList() {
        cameraList = terminal.cameras ? terminal.cameras.camerasIPsList : [];
    }

    x: 0
    y: -1 // one pixel above the top edge, as the target display needs
    width: 1024
    height: 600
    visible: true
    flags: Qt.Window
    color: "#FFFFFF"
    title: "RARUVedidede"

    FontLoader {
        source: "qrc:/qml/fonts/DejaVuSans.ttf"
    }

    Header {
        id: header
        objectName: "header"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        height: 120
        // The settings pages bring their own header.
        visible: window.currentScreen !== "Settings"
        onMagicButtonPressed: manager.setMaintenanceScreen()
    }

    Item {
        id: screenArea
        anchors.top: header.visible ? header.bottom : parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom

        Repeater {
            model: window.screens

            Loader {
                objectName: modelData.name
                anchors.fill: parent
                active: true
                asynchronous: false
                source: modelData.source
                visible: window.currentScreen === modelData.name
            }
        }
    }

    CustomPopup {
        id: popup
        objectName: "popup"
    }

    Text {
        objectName: "version"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 10
        text: "v" + Qt.application.version
        font.family: "DejaVu Sans"
        font.pixelSize: 12
        color: Material.color(Material.Grey, Material.Shade700)
        opacity: 0.5
    }

    // Takes no input: it only decides whether the pointer shows on the touch screen.
    MouseArea {
        objectName: "cursorArea"
        anchors.fill: parent
        z: 1
        acceptedButtons: Qt.NoButton
        cursorShape: manager.showCursor ? Qt.ArrowCursor : Qt.BlankCursor
    }

    Connections {
        target: manager

        function onScreenChanged() {
            console.log("[QML] Screen changed : " + manager.screen);
            window.currentScreen = manager.screen;
        }

        function onLanguageChanged() {
            window.locale = Qt.locale(manager.language);
        }
    }

    Connections {
        target: terminal.cameras

        function onCamerasIPsChanged() {
            window.readCameraList();
        }
    }

    Component.onCompleted: {
        currentScreen = manager.screen;
        console.log("MAIN QML LOADED");
        readCameraList();
    }
}
