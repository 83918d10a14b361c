import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15

// A message, or as a dialog a Yes/No question, with an optional image. A dialog
// stays until answered; a message goes with any tap.
Popup {
    id: popup

    signal buttonYesPressed()
    signal buttonNoPressed()

    property bool isDialog: false
    property string text
    property int windowWidth: 400
    property int windowHeight: imageSource.toString() !== "" ? 300 : 200
    property url imageSource: ""
    property size imageSize: Qt.size(200, 200)
    // The answers speak the question's language: a page whose question stays
    // in English gives its own, so that Greek buttons never answer it.
    property string yesText: manager.dynTr + qsTr("Yes")
    property string noText: manager.dynTr + qsTr("No")

    // The buttons tell their answer by their text, as the two share one handler.
    function answer(buttonText) {
        if (buttonText === yesText)
            buttonYesPressed();
        else
            buttonNoPressed();
        close();
    }

    modal: true
    focus: true
    padding: 0
    width: windowWidth
    height: windowHeight
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    closePolicy: isDialog ? Popup.NoAutoClose : Popup.CloseOnReleaseOutside

    background: Rectangle {
        color: popup.Material.background
        border.color: popup.Material.accent
    }

    contentItem: Item {
        MouseArea {
            anchors.fill: parent
            enabled: !popup.isDialog
            onClicked: popup.close()
        }

        Label {
            id: message
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.bottom: image.visible ? image.top : (buttons.visible ? buttons.top : parent.bottom)
            anchors.margins: 10
            text: popup.text
            font.pointSize: 10
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            clip: true
        }

        Image {
            id: image
            visible: popup.imageSource.toString() !== ""
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: buttons.visible ? buttons.top : parent.bottom
            anchors.bottomMargin: 10
            width: popup.imageSize.width
            height: popup.imageSize.height
            sourceSize: popup.imageSize
            fillMode: Image.PreserveAspectFit
            source: popup.imageSource
        }

        Row {
            id: buttons
            visible: popup.isDialog
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 15
            spacing: 60

            Repeater {
                model: [popup.yesText, popup.noText]

                CustomButton {
                    objectName: index === 0 ? "buttonYes" : "buttonNo"
                    width: 100
                    height: 40
                    radius: 4
                    color: popup.Material.accent
                    text: modelData
                    bold: true
                    pointSize: 16
                    letterSpacing: 1.2
                    onClicked: popup.answer(text)
                }
            }
        }
    }
}
