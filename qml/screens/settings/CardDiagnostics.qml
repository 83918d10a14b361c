import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import "../../controls"

// Diagnostics page 2: the card dispenser and the reader, the card tests, the
// technician's checks of buzzer, LEDs, speaker, light sensor and display
// colours, and the report with its QR code.
Item {
    id: root
    objectName: "cardDiagnostics"

    property int textSizeLarge: 14
    property int textSizeMedium: 12
    property int textSizeSmall: 10

    readonly property var dispenser: terminal.dispenser
    readonly property var rfid: terminal.rfid
    readonly property var diagnostics: manager.diagnostics

    // Which test row the technician started; the next test end belongs to it.
    property bool dispenserTest: false
    property bool ejectTest: false
    property bool discardTest: false
    // Each row's result once its test has ended: how far it got, kept until
    // the row starts its next test (which shows that test's own progress,
    // from 0 %).
    property int dispenserPercent: 0
    property int ejectPercent: 0
    property int discardPercent: 0

    // The one sound file of the system, played for the speaker check.
    readonly property string soundPath: "/opt/deva/ridu-zuvireva-zu/Valid.wav"

    // The check the yes/no popup asks about: the name of its result property.
    property string currentCheck: ""
    property string checkQuestion: ""
    property bool reportSaved: false
    // The run buttons of the test rows, for the reset at the end of a test.
    property var dispenserButton: null
    property var ejectButton: null
    property var discardButton: null

    function pickColor(value) {
        const text = value === undefined || value === null ? "" : String(value);
        if (text === "")
            return Material.color(Material.Grey);
        if (text === "OK")
            return Material.color(Material.Green);
        if (text === "ERROR" || text === "Failed")
            return Material.color(Material.Red);
        return Material.color(Material.Blue);
    }

    // The link's own state stands for its service: without an active device
    // nothing of the box can be trusted.
    function linkColor(link) {
        return link && link.active ? Material.color(Material.Green) : Material.color(Material.Red);
    }

    function wholePercent(percent) {
        const number = parseInt(percent, 10);
        return number >= 1 && number <= 100 ? number : 0;
    }

    // A row whose test runs follows the test's progress; once the test has
    // ended the row shows where it ended.
    function percentText(flag, percent, kept) {
        return "Success : " + (flag ? wholePercent(percent) : kept) + "%";
    }

    function frame() {
        for (let item = root.parent; item; item = item.parent) {
            if (item.objectName === "diagnosticsPage")
                return item;
        }
        return null;
    }

    function runOrStop(button, spinBox, mode) {
        if (button.running) {
            button.running = false;
            diagnostics.cancelTest();
        } else {
            button.running = true;
            diagnostics.performTestQml(mode, spinBox.currentValue);
        }
        Qt.inputMethod.hide();
    }

    function onTestEnded(test) {
        console.log("Test finished");
        const percent = wholePercent(test.percent);
        if (discardTest) {
            discardPercent = percent;
            discardTest = false;
            discardButton.running = false;
        } else if (dispenserTest) {
            dispenserPercent = percent;
            dispenserTest = false;
            dispenserButton.running = false;
        } else if (ejectTest) {
            ejectPercent = percent;
            ejectTest = false;
            ejectButton.running = false;
        }
    }

    function openCheck(check, question) {
        currentCheck = check;
        checkQuestion = question;
        if (check === "speaker")
            inspector.audioPlay(soundPath);
        checkPopup.open();
    }

    function answerCheck(answer) {
        if (currentCheck !== "")
            diagnostics[currentCheck] = answer;
        currentCheck = "";
    }

    // The colour page takes the whole screen: the settings header hides while
    // it is on the settings stack.
    function openRgb() {
        const page = frame();
        if (page && page.stack) {
            page.stack.headerHidden = true;
            page.stack.push(rgbPage);
        } else {
            // Outside the settings stack the page covers the whole window.
            rgbPage.createObject(root.Window.window.contentItem, { "anchors.fill": root.Window.window.contentItem });
        }
    }

    function closeRgb(rgbItem) {
        const page = frame();
        if (page && page.stack && page.stack.currentItem === rgbItem) {
            page.stack.pop();
            page.stack.headerHidden = false;
        } else {
            rgbItem.destroy();
        }
        openCheck("rgbTest", "Was the RGB test successful?");
    }

    function showReport(result, message) {
        reportSaved = result;
        reportPopup.text = message;
        reportPopup.imageSource = result ? diagnostics.generateQr() : "";
        reportPopup.open();
    }

    function leaveAfterReport() {
        if (!reportSaved)
            return;
        reportSaved = false;
        const page = frame();
        if (page && page.stack)
            page.stack.pop();
    }

    Connections {
        target: root.diagnostics || null

        function onTestFinished(test) {
            root.onTestEnded(test);
        }

        function onSaveReportFinished(result, message) {
            root.showReport(result, message);
        }
    }

    Row {
        anchors.fill: parent
        spacing: 12

        Column {
            width: (parent.width - parent.spacing) / 2
            spacing: 12

            DiagnosticsBox {
                objectName: "dispenserBox"
                width: parent.width
                title: "Dispenser"
                boxColor: root.linkColor(root.dispenser)
                textSizeLarge: root.textSizeLarge
                textSizeMedium: root.textSizeMedium
                rows: root.dispenser ? [
                    { "title": "Service", "status": root.dispenser.active },
                    { "title": "Device Active", "status": root.dispenser.active },
                    { "title": "Has Card In Mouth", "status": root.dispenser.cardInMouth },
                    { "title": "Has Card In RFID", "status": root.dispenser.cardInRfid },
                    { "title": "Catridge Status", "status": root.dispenser.cartridge },
                    { "title": "Catridge Percent", "status": root.dispenser.cartridgePercent },
                    { "title": "Catridge Door Opened", "status": root.dispenser.isDoorOpen },
                    { "title": "Jammed", "status": root.dispenser.isJammed }
                ] : []
            }

            DiagnosticsBox {
                objectName: "rfidBox"
                width: parent.width
                title: "RFID"
                boxColor: root.linkColor(root.rfid)
                textSizeLarge: root.textSizeLarge
                textSizeMedium: root.textSizeMedium
                rows: root.rfid ? [
                    { "title": "Service", "status": root.rfid.active },
                    { "title": "Device Active", "status": root.rfid.active },
                    { "title": "Device State", "status": Number(root.rfid.state) }
                ] : []
            }
        }

        Column {
            width: (parent.width - parent.spacing) / 2
            spacing: 12

            DiagnosticsBox {
                objectName: "testBox"
                width: parent.width
                title: "TEST"
                boxColor: root.linkColor(root.dispenser)
                textSizeLarge: root.textSizeLarge
                textSizeMedium: root.textSizeMedium

                Column {
                    width: parent.width
                    spacing: 14

                    Repeater {
                        id: testRows
                        model: [
                            { "name": "dispenser", "unit": qsTr("cards"), "mode": "dispense",
                              "run": qsTr("Run Dispenser Test"), "stop": qsTr("Stop Dispenser Test"),
                              "line": "Perfrom Dispenser test", "needsDispenser": true },
                            { "name": "eject", "unit": qsTr("times"), "mode": "acceptEject",
                              "run": qsTr("Run Eject Test"), "stop": qsTr("Stop Eject Test"),
                              "line": "Perfrom Active & Eject test", "needsDispenser": true },
                            { "name": "discard", "unit": qsTr("times"), "mode": "acceptDispose",
                              "run": qsTr("Run Discard Test"), "stop": qsTr("Stop Discard Test"),
                              "line": "Perfrom Active & Discard test", "needsDispenser": false }
                        ]

                        Item {
                            readonly property bool flag: modelData.name === "dispenser" ? root.dispenserTest
                                                       : modelData.name === "eject" ? root.ejectTest
                                                       : root.discardTest
                            readonly property int kept: modelData.name === "dispenser" ? root.dispenserPercent
                                                      : modelData.name === "eject" ? root.ejectPercent
                                                      : root.discardPercent
                            width: parent.width
                            height: 40

                            CustomSpinBox {
                                id: spinBox
                                objectName: modelData.name + "Count"
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                valueFrom: 1
                                valueTo: 250
                                currentValue: 1
                                textType: manager.dynTr + modelData.unit
                                textSizeSmall: root.textSizeSmall
                                textSizeMedium: root.textSizeMedium
                                textSizeLarge: root.textSizeLarge
                            }

                            CustomButton {
                                id: testButton
                                objectName: modelData.name + "TestButton"
                                property bool running: false
                                anchors.left: spinBox.right
                                anchors.leftMargin: 10
                                anchors.verticalCenter: parent.verticalCenter
                                width: 100
                                height: 40
                                radius: 4
                                enabled: !modelData.needsDispenser || (!!root.dispenser && root.dispenser.active)
                                flat: !enabled
                                color: enabled ? Material.color(Material.Blue) : Material.color(Material.Grey)
                                textColor: "white"
                                pointSize: 8
                                text: manager.dynTr + (running ? modelData.stop : modelData.run)
                                onClicked: {
                                    console.log(modelData.line);
                                    if (modelData.name === "dispenser")
                                        root.dispenserTest = true;
                                    else if (modelData.name === "eject")
                                        root.ejectTest = true;
                                    else
                                        root.discardTest = true;
                                    root.runOrStop(testButton, spinBox, modelData.mode);
                                }
                                Component.onCompleted: {
                                    if (modelData.name === "dispenser")
                                        root.dispenserButton = testButton;
                                    else if (modelData.name === "eject")
                                        root.ejectButton = testButton;
                                    else
                                        root.discardButton = testButton;
                                }
                            }

                            Text {
                                objectName: modelData.name + "Result"
                                anchors.left: testButton.right
                                anchors.leftMargin: 10
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: root.percentText(parent.flag, root.diagnostics ? root.diagnostics.testPercent : "0", parent.kept)
                                font.pixelSize: root.textSizeMedium
                                elide: Text.ElideRight
                            }
                        }
                    }
                }
            }

            Row {
                objectName: "checkButtons"
                width: parent.width
                height: 40
                spacing: 5

                Repeater {
                    model: [
                        { "label": qsTr("Buzzer"), "check": "buzzer" },
                        { "label": qsTr("LEDs"), "check": "leds" },
                        { "label": qsTr("Speaker"), "check": "speaker" },
                        { "label": qsTr("Sensor"), "check": "lightSensor" },
                        { "label": qsTr("RGB"), "check": "rgbTest" },
                        { "label": qsTr("FINISH"), "check": "" }
                    ]

                    CustomButton {
                        objectName: modelData.check !== "" ? modelData.check + "Check" : "finishButton"
                        width: (parent.width - 5 * parent.spacing) / 6
                        height: 40
                        radius: 4
                        color: modelData.check === "" ? Material.accent
                                                      : root.pickColor(root.diagnostics ? root.diagnostics[modelData.check] : "")
                        textColor: "white"
                        bold: modelData.check === ""
                        // In the button's own unit, points, like its default size.
                        pointSize: root.textSizeSmall
                        text: manager.dynTr + modelData.label
                        onClicked: {
                            switch (modelData.check) {
                            case "buzzer":
                                root.openCheck("buzzer", "Can you hear the buzzer?");
                                break;
                            case "leds":
                                root.openCheck("leds", "Can you see the LEDs flashing?");
                                break;
                            case "speaker":
                                root.openCheck("speaker", "Can you hear the internal speaker?");
                                break;
                            case "lightSensor":
                                root.openCheck("lightSensor", "");
                                break;
                            case "rgbTest":
                                root.openRgb();
                                break;
                            default:
                                root.diagnostics.saveReport();
                            }
                        }
                    }
                }
            }
        }
    }

    CustomPopup {
        id: checkPopup
        objectName: "checkPopup"
        parent: Overlay.overlay
        isDialog: true
        // The questions stay in English, and so do their answers.
        yesText: manager.dynTr + qsTr("Yes")
        noText: manager.dynTr + qsTr("No")
        // The brightness follows the light sensor while the question is shown.
        text: root.currentCheck === "lightSensor"
              ? "Is LCD brightness adjusting?\nBrightness : " + board.displayBrightness + "%" : root.checkQuestion
        onButtonYesPressed: root.answerCheck("OK")
        onButtonNoPressed: root.answerCheck("ERROR")
    }

    CustomPopup {
        id: reportPopup
        objectName: "reportPopup"
        parent: Overlay.overlay
        imageSize: Qt.size(200, 200)
        onClosed: root.leaveAfterReport()
    }

    Component {
        id: rgbPage

        Rectangle {
            id: rgb
            objectName: "rgbPage"

            readonly property var colours: ["red", "green", "blue"]
            property int step: 0

            color: colours[step]

            MouseArea {
                anchors.fill: parent
                onClicked: {
                    if (rgb.step < 2)
                        ++rgb.step;
                    else
                        root.closeRgb(rgb);
                }
            }
        }
    }
}
