import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "../../controls" as Controls

// Language, time zone and network time. The page's locale is the chosen
// language's, so the currency and time samples show what the terminal will.
Page {
    id: page
    objectName: "regionPage"

    readonly property var clock: terminal.clock
    readonly property var locales: ["en_US", "en_IE", "el_GR"]
    readonly property var flags: ({
        "en_US": "qrc:/qml/images/Flags/us.png",
        "en_IE": "qrc:/qml/images/Flags/ie.png",
        "el_GR": "qrc:/qml/images/Flags/gr.png"
    })

    locale: Qt.locale(manager.language)

    // The clock re-reads the system only every few seconds; the page shows
    // what holds now.
    Component.onCompleted: clock.refresh()

    GridLayout {
        width: parent.width * 0.8
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: 10
        columns: 2
        columnSpacing: 40
        rowSpacing: 2

        Label { text: qsTr("Locale"); font.pixelSize: 16 }
        ComboBox {
            objectName: "localeBox"
            // A tap beside the open list only closes it.
            popup.modal: true
            popup.dim: false
            Layout.fillWidth: true
            model: page.locales
            currentIndex: page.locales.indexOf(manager.language)
            onActivated: manager.language = currentText
        }

        Label { text: qsTr("Language"); font.pixelSize: 16 }
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            spacing: 15

            Label {
                objectName: "languageName"
                Layout.fillWidth: true
                text: page.locale.nativeLanguageName
                font.pixelSize: 16
                font.bold: true
            }
            // Each offered locale shows its own country's flag; a locale
            // without one shows none rather than a neighbour's.
            Controls.RoundButton {
                objectName: "languageFlag"
                radius: 15
                iconSize: 30
                pngImage: true
                dropShadow: false
                buttonColor: "transparent"
                visible: icon.toString() !== ""
                icon: page.flags[manager.language] || ""
            }
        }

        Label { text: qsTr("Currency Format"); font.pixelSize: 16 }
        Label {
            objectName: "currencySample"
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            verticalAlignment: Text.AlignVCenter
            text: Number(0.99).toLocaleCurrencyString(page.locale)
            font.pixelSize: 16
        }

        Label { text: qsTr("Time Format"); font.pixelSize: 16 }
        Label {
            id: timeSample
            objectName: "timeSample"
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 16

            function update() {
                text = new Date().toLocaleString(page.locale, "d MMM yy, hh:mm:ss t");
            }

            Timer {
                interval: 1000
                repeat: true
                running: page.visible
                triggeredOnStart: true
                onTriggered: timeSample.update()
            }
        }

        Label { text: qsTr("Timezone"); font.pixelSize: 16 }
        ComboBox {
            objectName: "timezoneBox"
            // A tap beside the open list only closes it.
            popup.modal: true
            popup.dim: false
            Layout.fillWidth: true
            model: page.clock.timezones
            currentIndex: page.clock.timezones.indexOf(page.clock.timezone)
            onActivated: page.clock.timezone = currentText
        }

        Label { text: qsTr("NTP server"); font.pixelSize: 16 }
        // Often several names in one line (the system's fallback list holds
        // four), wider than the page: the field wraps, so that every name shows
        // whole, and Return ends the editing as in a one-line field.
        TextArea {
            objectName: "ntpServerField"
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            font.pixelSize: 16
            wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            text: page.clock.ntpServer

            // Writing restarts the time service, so only a changed text is written.
            function finish() {
                if (text !== page.clock.ntpServer)
                    page.clock.ntpServer = text;
            }

            Keys.onReturnPressed: finish()
            Keys.onEnterPressed: finish()
            onEditingFinished: finish()
        }

        Label { text: qsTr("NTP Active"); font.pixelSize: 16 }
        Switch {
            objectName: "ntpSwitch"
            checked: page.clock.ntpEnabled
            onToggled: page.clock.ntpEnabled = checked
        }

        Label { text: qsTr("NTP Synced"); font.pixelSize: 16 }
        Item {
            Layout.preferredHeight: 40
            Layout.preferredWidth: 40

            Rectangle {
                objectName: "ntpSyncedLight"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                radius: 10
                color: Material.color(Material.Green)
                opacity: page.clock.ntpSynced ? 1.0 : 0.15
            }
        }
    }

    Button {
        objectName: "ntpSyncButton"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width * 0.4
        height: parent.height / 10
        highlighted: true
        text: qsTr("NTP SYNC")
        onClicked: {
            Qt.inputMethod.hide();
            page.clock.ntpSync();
        }
    }
}
