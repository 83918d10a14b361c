import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.FreeVirtualKeyboard 1.0

// The on-screen keyboard: digits, '.', lower-case letters with a one-shot
// shift, space, backspace and Enter; for a field that takes only a number (its
// input method hints say digits or formatted numbers), a pad of digits with
// backspace and Enter, and '.' unless the field takes whole digits only. Its
// keys are mouse areas, which never take the focus, so what is typed goes to
// the field being edited. Whoever places the panel decides when it shows
// (usually while Qt.inputMethod.visible).
Rectangle {
    id: panel

    // A letter typed with shift on comes out capital; the next one is small again.
    property bool shift: false

    // The field being typed into, and what it takes.
    readonly property Item field: Window.activeFocusItem
    readonly property int hints: field && field.inputMethodHints !== undefined ? field.inputMethodHints : 0
    readonly property bool digitsOnly: (hints & (Qt.ImhDigitsOnly | Qt.ImhDialableCharactersOnly)) !== 0
    readonly property bool numbersOnly: digitsOnly || (hints & Qt.ImhFormattedNumbersOnly) !== 0
    // "digits" or "letters", for whoever looks at the panel from outside.
    readonly property string layout: numbersOnly ? "digits" : "letters"

    readonly property real keySpacing: 6
    readonly property real unit: (width - keySpacing) / 11
    readonly property real keyHeight: (height - keySpacing) / rows.length - keySpacing

    // Each key: what it is (also its objectName "key_<id>") and its width in units.
    readonly property var rows: numbersOnly ? numberRows : letterRows
    readonly property var numberRows: [
        [{ id: "1", units: 2 }, { id: "2", units: 2 }, { id: "3", units: 2 }, { id: "backspace", units: 2 }],
        [{ id: "4", units: 2 }, { id: "5", units: 2 }, { id: "6", units: 2 }, { id: "enter", units: 2 }],
        digitsOnly ? [{ id: "7", units: 2 }, { id: "8", units: 2 }, { id: "9", units: 2 }, { id: "0", units: 2 }]
                   : [{ id: "7", units: 2 }, { id: "8", units: 2 }, { id: "9", units: 2 }, { id: "0", units: 2 },
                      { id: "dot", units: 2 }]
    ]
    readonly property var letterRows: [
        [{ id: "1" }, { id: "2" }, { id: "3" }, { id: "4" }, { id: "5" }, { id: "6" }, { id: "7" }, { id: "8" },
         { id: "9" }, { id: "0" }, { id: "dot" }],
        [{ id: "q" }, { id: "w" }, { id: "e" }, { id: "r" }, { id: "t" }, { id: "y" }, { id: "u" }, { id: "i" },
         { id: "o" }, { id: "p" }, { id: "backspace" }],
        [{ id: "a" }, { id: "s" }, { id: "d" }, { id: "f" }, { id: "g" }, { id: "h" }, { id: "j" }, { id: "k" },
         { id: "l" }, { id: "enter", units: 2 }],
        [{ id: "shift", units: 2 }, { id: "z" }, { id: "x" }, { id: "c" }, { id: "v" }, { id: "b" }, { id: "n" },
         { id: "m" }],
        [{ id: "space", units: 6 }]
    ]

    function label(id) {
        switch (id) {
        case "dot": return "."
        case "backspace": return "\u2190"
        case "enter": return "Enter"
        case "shift": return "Shift"
        case "space": return ""
        }
        return shift ? id.toUpperCase() : id
    }

    function press(id) {
        switch (id) {
        case "dot": KeyboardBridge.type("."); return
        case "space": KeyboardBridge.type(" "); return
        case "backspace": KeyboardBridge.backspace(); return
        case "enter": KeyboardBridge.enter(); return
        case "shift": shift = !shift; return
        }
        KeyboardBridge.type(label(id))
        shift = false
    }

    width: parent ? parent.width : 800
    height: 250
    color: "white"

    // Taps between the keys stop here instead of reaching what lies below.
    MouseArea {
        anchors.fill: parent
    }

    Column {
        anchors.fill: parent
        anchors.topMargin: panel.keySpacing
        spacing: panel.keySpacing

        Repeater {
            model: panel.rows

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: panel.keySpacing

                Repeater {
                    model: modelData

                    Rectangle {
                        objectName: "key_" + modelData.id
                        width: panel.unit * (modelData.units || 1) - panel.keySpacing
                        height: panel.keyHeight
                        radius: 4
                        color: area.pressed ? "#a0a0a0" : (modelData.id === "shift" && panel.shift ? "#b8b8b8" : "#dcdcdc")
                        border.color: "#c0c0c0"

                        Text {
                            anchors.centerIn: parent
                            text: panel.label(modelData.id)
                            font.pixelSize: Math.max(10, panel.keyHeight * 0.45)
                            color: "#202020"
                        }

                        MouseArea {
                            id: area
                            anchors.fill: parent
                            onClicked: panel.press(modelData.id)
                        }
                    }
                }
            }
        }
    }
}
