import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// Diagnostics page 1: the barrier, the push button, the cameras and the loop
// detector, and a trigger of every camera.
Item {
    id: root
    objectName: "peripheralDiagnostics"

    property int textSizeLarge: 14
    property int textSizeMedium: 12
    property int textSizeSmall: 10

    readonly property var barrier: terminal.barrier
    readonly property var camera: terminal.cameras
    readonly property var magnLoop: terminal.loop
    readonly property var pushButton: terminal.button
    readonly property var diagnostics: manager.diagnostics

    // The main window keeps the camera list; a page shown in another window
    // reads it from the camera manager.
    readonly property var cameraList: ApplicationWindow.window && ApplicationWindow.window.cameraList !== undefined
                                      ? ApplicationWindow.window.cameraList
                                      : (camera ? camera.camerasIPsList : [])

    // The ages are shown relative to now, which moves on by itself.
    property var now: new Date()

    property var triggerList: []

    function pickColor(value) {
        const text = value === undefined || value === null ? "" : String(value);
        if (text === "")
            return Material.color(Material.Grey);
        if (text === "OK" || text === "Ready")
            return Material.color(Material.Green);
        if (text === "ERROR" || text === "Failed" || text === "Error")
            return Material.color(Material.Red);
        return Material.color(Material.Amber);
    }

    function cameraBoxColor(cameras) {
        let allEmpty = true;
        for (let i = 0; i < cameras.length; ++i) {
            const status = cameras[i] && cameras[i].status !== undefined && cameras[i].status !== null
                           ? String(cameras[i].status).trim() : "";
            if (status === "OFF" || status === "Error" || status === "Failed")
                return Material.color(Material.Red);
            if (status !== "")
                allEmpty = false;
        }
        return allEmpty ? Material.color(Material.Amber) : Material.color(Material.Green);
    }

    function relativeTime(dateTime, reference) {
        const then = dateTime instanceof Date ? dateTime : new Date(dateTime);
        if (dateTime === undefined || dateTime === null || isNaN(then.getTime()))
            return "No change";
        const seconds = Math.round((reference.getTime() - then.getTime()) / 1000);
        const minutes = Math.round(seconds / 60);
        const hours = Math.round(minutes / 60);
        if (seconds < 60)
            return "Just now";
        if (minutes < 60)
            return minutes + " min(s)";
        if (hours < 24)
            return hours + " hour(s)";
        return Qt.formatDateTime(then, "dd/MM/yyyy hh:mm");
    }

    function cameraTitle(type) {
        if (type === "alpr1")
            return "ALPR Front";
        if (type === "alpr2")
            return "ALPR Back";
        return type;
    }

    function startTrigger() {
        const rows = [];
        for (let i = 0; i < cameraList.length; ++i)
            rows.push({ "title": cameraTitle(String(cameraList[i].type)), "status": "Pending..." });
        triggerList = rows;
        // Through diagnostics, which refuses it while a passage is in progress.
        if (diagnostics)
            diagnostics.triggerCameras();
    }

    // Every row shows why the trigger did not run.
    function triggerRefused(reason) {
        const rows = [];
        for (let i = 0; i < triggerList.length; ++i)
            rows.push({ "title": triggerList[i].title, "status": reason });
        triggerList = rows;
    }

    function triggerAnswered(type, res) {
        const title = cameraTitle(type);
        const rows = triggerList.slice();
        for (let i = 0; i < rows.length; ++i) {
            if (rows[i].title === title) {
                rows[i] = { "title": title, "status": res };
                triggerList = rows;
                return;
            }
        }
    }

    Timer {
        interval: 10000
        running: root.visible
        repeat: true
        onTriggered: root.now = new Date()
    }

    Connections {
        target: root.camera || null
        ignoreUnknownSignals: true

        function onDiagnosticsTrigger(type, res) {
            root.triggerAnswered(type, res);
        }
    }

    Connections {
        target: root.diagnostics || null
        ignoreUnknownSignals: true

        function onCameraTriggerRefused(reason) {
            root.triggerRefused(reason);
        }
    }

    Row {
        anchors.fill: parent
        spacing: 12

        Column {
            width: (parent.width - parent.spacing) / 2
            spacing: 12

            DiagnosticsBox {
                objectName: "barrierBox"
                width: parent.width
                title: "Barrier"
                boxColor: root.pickColor(root.barrier ? root.barrier.stateString : "")
                rows: root.barrier ? [
                    { "title": "Status", "status": root.barrier.stateString },
                    { "title": "Opened", "status": root.barrier.isOpen },
                    { "title": "Last Changed", "status": root.relativeTime(root.barrier.lastChange, root.now) }
                ] : []
            }

            DiagnosticsBox {
                objectName: "buttonBox"
                width: parent.width
                title: "Button"
                boxColor: Material.color(Material.Green)
                rows: root.pushButton ? [
                    { "title": "Last Press", "status": root.relativeTime(root.pushButton.lastPress, root.now) }
                ] : []

                // Shows the button's state; the device is not acted on from here.
                CustomButton {
                    objectName: "pressButton"
                    width: 70
                    height: 30
                    radius: 4
                    color: Material.color(Material.Blue)
                    textColor: "white"
                    pointSize: 9
                    text: root.pushButton && root.pushButton.isPressed ? manager.dynTr + qsTr("Unpress")
                                                                       : manager.dynTr + qsTr("Press")
                }
            }
        }

        Column {
            width: (parent.width - parent.spacing) / 2
            spacing: 12

            DiagnosticsBox {
                objectName: "cameraBox"
                width: parent.width
                title: "Camera"
                boxColor: root.cameraBoxColor(root.cameraList)
                rows: root.cameraList

                CustomButton {
                    objectName: "triggerButton"
                    width: 70
                    height: 30
                    radius: 4
                    color: Material.color(Material.Amber)
                    textColor: "white"
                    pointSize: 9
                    text: manager.dynTr + qsTr("Trigger")
                    onClicked: triggerPopup.open()
                }
            }

            DiagnosticsBox {
                objectName: "loopBox"
                width: parent.width
                title: "Magnetic Loop"
                boxColor: Material.color(Material.Green)
                rows: root.magnLoop ? [
                    { "title": "Occupied", "status": root.magnLoop.isOccupied },
                    { "title": "Last Change", "status": root.relativeTime(root.magnLoop.lastChange, root.now) }
                ] : []

                // Shows the loop's state; the device is not acted on from here.
                CustomButton {
                    objectName: "engageButton"
                    width: 70
                    height: 30
                    radius: 4
                    color: Material.color(Material.Blue)
                    textColor: "white"
                    pointSize: 9
                    text: root.magnLoop && root.magnLoop.isOccupied ? manager.dynTr + qsTr("Disengage")
                                                                    : manager.dynTr + qsTr("Engage")
                }
            }
        }
    }

    CustomPopup {
        id: triggerPopup
        objectName: "triggerPopup"
        parent: Overlay.overlay
        windowHeight: Math.max(200, triggerTable.implicitHeight + 60)

        onOpened: root.startTrigger()
        onClosed: {
            root.triggerList = [];
            if (Qt.inputMethod.visible)
                Qt.inputMethod.hide();
        }

        Column {
            anchors.fill: parent
            anchors.margins: 30
            spacing: 10

            CustomBubbleTable {
                id: triggerTable
                objectName: "triggerTable"
                width: parent.width
                serviceTitle: "Camera trigger"
                radiusSize: 0
                textSizeMedium: 15
                serviceList: root.triggerList
            }
        }
    }
}
