import QtQuick 2.15
import QtQuick.Controls 2.15

// A number box typed into on the touch screen, with its unit and its range under
// it; no up and down buttons, which are too small to hit.
SpinBox {
    id: control

    // The number last typed or chosen; a text that is no number gives 0.
    property int currentValue: 0
    property string textType
    property int valueFrom: 0
    property int valueTo: 99
    property int textSizeSmall: 8
    property int textSizeMedium: 12
    property int textSizeLarge: 14

    QtObject {
        id: d
        // Set while the typed text sets the value, so the text is not rewritten
        // under the user's fingers.
        property bool fromText: false
    }

    function applyText(text) {
        const number = parseInt(text, 10);
        d.fromText = true;
        currentValue = isNaN(number) ? 0 : number;
        value = currentValue;
        d.fromText = false;
    }

    onCurrentValueChanged: {
        if (d.fromText)
            return;
        value = currentValue;
        input.text = currentValue;
    }
    onValueModified: currentValue = value
    // The range may be bound after the number, which the box would have clamped.
    Component.onCompleted: value = currentValue

    from: valueFrom
    to: valueTo
    stepSize: 1
    editable: true
    wheelEnabled: true
    leftPadding: 0
    rightPadding: 0
    topPadding: 0
    bottomPadding: 0
    implicitWidth: String(Math.max(Math.abs(valueFrom), Math.abs(valueTo))).length * 10 + 40
    implicitHeight: 25

    up.indicator: Item {}
    down.indicator: Item {}

    background: Rectangle {
        color: "transparent"

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 1
            color: "black"
        }
    }

    contentItem: TextInput {
        id: input
        objectName: "valueInput"
        text: control.currentValue
        font.pixelSize: control.textSizeLarge
        horizontalAlignment: Qt.AlignLeft
        verticalAlignment: Qt.AlignVCenter
        readOnly: !control.editable
        validator: RegularExpressionValidator { regularExpression: /[0-9]*/ }
        inputMethodHints: Qt.ImhDigitsOnly
        selectByMouse: true
        onTextChanged: control.applyText(text)
        onEditingFinished: control.applyText(text)
    }

    Text {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 2
        text: control.textType
        font.pixelSize: control.textSizeMedium
        opacity: 0.5
    }

    Text {
        objectName: "rangeText"
        anchors.left: parent.left
        anchors.top: parent.bottom
        anchors.topMargin: 2
        text: "n: " + control.valueFrom + "-" + control.valueTo
        font.pixelSize: control.textSizeSmall
        opacity: 0.5
    }
}
