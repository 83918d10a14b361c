import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
import "../../controls"

// The event log, newest first, narrowed by a name search and a period. The
// filters belong to the log, so they outlast the page.
Pane {
    id: root
    objectName: "eventLogPage"

    ColumnLayout {
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.availableWidth
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            Item {
                Layout.preferredWidth: 32
                Layout.preferredHeight: 32

                Image {
                    id: searchIcon
                    anchors.fill: parent
                    sourceSize: Qt.size(32, 32)
                    source: "qrc:/qml/images/Icons/search.svg"
                    visible: root.Material.theme !== Material.Dark
                }

                ColorOverlay {
                    anchors.fill: searchIcon
                    source: searchIcon
                    color: root.Material.accent
                    visible: root.Material.theme === Material.Dark
                }
            }

            TextField {
                id: search
                objectName: "searchField"
                Layout.fillWidth: true
                placeholderText: manager.dynTr + qsTr("Search")
                onTextChanged: eventLogManager.applyFilter(text)
            }

            Button {
                objectName: "clearButton"
                text: qsTr("CLEAR")
                onClicked: {
                    search.text = "";
                    Qt.inputMethod.hide();
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            // Entries carry no severity yet: the choice only puts the keyboard away.
            ComboBox {
                objectName: "severitySelector"
                // A tap beside the open list only closes it.
                popup.modal: true
                popup.dim: false
                Layout.fillWidth: true
                model: [qsTr("Critical"), qsTr("Warning"), qsTr("All messages")]
                currentIndex: 2
                onActivated: Qt.inputMethod.hide()
            }

            ComboBox {
                id: history
                objectName: "historySelector"
                // A tap beside the open list only closes it.
                popup.modal: true
                popup.dim: false
                Layout.fillWidth: true
                // The log compares the untranslated names.
                model: ["All history", "Last hour", "Last 2 hours", "Today", "Yesterday", "Last week", "Last month"]
                currentIndex: 0
                onActivated: {
                    Qt.inputMethod.hide();
                    eventLogManager.applyFilterPeriod(currentText);
                }
            }
        }

        ListView {
            id: list
            objectName: "eventList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 600
            orientation: ListView.Vertical
            verticalLayoutDirection: ListView.TopToBottom
            clip: true
            spacing: 5
            model: eventLogManager.data

            delegate: MessageRowItem {
                width: list.width
                title: modelData.name
                message: modelData.description
                // A stored entry without a valid time shows none.
                time: modelData.timestamp && !isNaN(modelData.timestamp.getTime())
                      ? modelData.timestamp.toLocaleString(Qt.locale(manager.language), "dd-MMM-yy hh:mm") : ""
                isExpandable: true
                enableColorAnimation: true
                transformOrigin: Item.Center
                onPressed: scale = 0.95
                onReleased: scale = 1.0
            }
        }
    }
}
