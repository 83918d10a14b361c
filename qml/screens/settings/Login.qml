import QtQuick 2.15
import QtQuick.Controls.Material 2.15
import QtGraphicalEffects 1.15
import "../../controls"

// The technician's PIN page. The number pad calls calcNumberPressed,
// customLeftPressed and customRightPressed of this page; the PIN goes to the
// interface manager, which answers with access granted or denied.
Item {
    id: root
    objectName: "loginPage"

    property string initialText: manager.dynTr + qsTr("Pin")
    property bool initialState: true
    property string inputText: ""

    readonly property bool dark: Material.theme === Material.Dark

    function clearInput() {
        inputText = "";
        initialState = true;
    }

    // A digit past the longest PIN the settings can hold is not taken.
    function calcNumberPressed(key) {
        initialState = false;
        if (inputText.length < manager.settingsPinMaxDigits)
            inputText += key;
    }

    // Delete key: the last digit goes; with none left the placeholder is back.
    function customLeftPressed(key) {
        inputText = inputText.slice(0, -1);
        if (inputText.length === 0)
            initialState = true;
    }

    function customRightPressed(key) {
        clearInput();
    }

    function login() {
        manager.settingsLoginRequest(inputText);
    }

    onVisibleChanged: clearInput()

    Connections {
        target: manager

        function onSettingsAccessGranted() {
            console.log("[QML] Settings access granted");
            manager.screen = "Settings";
        }

        function onSettingsAccessDenied() {
            console.warn("[QML] Settings access denied");
            root.clearInput();
            shake.restart();
        }
    }

    Column {
        id: group
        objectName: "loginGroup"
        anchors.centerIn: parent
        spacing: 5

        Rectangle {
            id: entry
            objectName: "loginEntry"
            width: pad.width
            height: 70
            border.width: 1
            border.color: root.dark ? "black" : "#e2e2e2"
            color: root.dark ? "black" : "white"

            Image {
                id: lockIcon
                anchors.left: parent.left
                anchors.leftMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                width: 35
                height: 35
                sourceSize: Qt.size(width, height)
                source: "qrc:/qml/images/Icons/lock.svg"
                fillMode: Image.PreserveAspectFit
                visible: !root.dark
            }

            ColorOverlay {
                anchors.fill: lockIcon
                source: lockIcon
                color: root.Material.accent
                visible: root.dark
            }

            Text {
                objectName: "loginText"
                anchors.centerIn: parent
                text: root.initialState ? root.initialText : root.inputText
                color: root.initialState ? "#8f8f8f" : root.dark ? "white" : "black"
                font.family: "Arial"
                font.pointSize: 16
                font.letterSpacing: 1.2
            }
        }

        NumberPad {
            id: pad
            objectName: "loginPad"
        }

        CustomButton {
            objectName: "loginButton"
            width: pad.width
            height: 70
            radius: 4
            enabled: root.inputText.length > 0
            color: enabled ? root.Material.accent : "#8f8f8f"
            textColor: root.dark ? "black" : "white"
            text: manager.dynTr + qsTr("LOGIN")
            family: "Arial"
            pointSize: 24
            bold: true
            letterSpacing: 2.2
            onClicked: root.login()
        }
    }

    SequentialAnimation {
        id: shake
        loops: 2

        NumberAnimation {
            target: group
            property: "anchors.horizontalCenterOffset"
            to: 10
            duration: 50
        }
        NumberAnimation {
            target: group
            property: "anchors.horizontalCenterOffset"
            from: 10
            to: -10
            duration: 100
        }
        NumberAnimation {
            target: group
            property: "anchors.horizontalCenterOffset"
            to: 0
            duration: 50
        }
    }
}
