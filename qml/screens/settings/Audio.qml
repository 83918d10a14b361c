import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// The speaker's volume, tried out with the passage sound on every release.
Pane {
    id: root
    objectName: "audioPage"

    GridLayout {
        anchors.top: parent.top
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.availableWidth * 0.8
        columns: 2
        rowSpacing: 10

        Label {
            Layout.fillWidth: true
            text: qsTr("Audio Enabled")
        }
        // Only unlocks the slider, so that a passing hand does not change the volume.
        Switch {
            id: audioEnabled
            objectName: "audioEnabledSwitch"
            checked: false
        }

        Label {
            Layout.fillWidth: true
            text: qsTr("Audio Volume") + " " + Math.round(volume.value) + "%"
        }
        Slider {
            id: volume
            objectName: "volumeSlider"
            Layout.preferredWidth: 250
            enabled: audioEnabled.checked
            from: 0
            to: 100
            stepSize: 1
            value: inspector.audioVolume
            ToolTip.visible: pressed
            ToolTip.text: Math.round(value) + "%"
            onPressedChanged: {
                if (pressed)
                    return;
                inspector.audioPlay("/opt/deva/ridu-zuvireva-zu/Valid.wav");
                inspector.setAudioVolume(Math.round(value));
            }
        }
    }

    Button {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 50
        height: root.height / 10
        width: 200
        text: qsTr("Back")
        onClicked: {
            Qt.inputMethod.hide();
            root.StackView.view.pop();
        }
    }
}
