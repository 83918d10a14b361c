import QtQuick 2.15

// The PIN keypad: digits, a delete key (left arrow) and a clear key. Keys call
// the functions calcNumberPressed(key), customLeftPressed(key) and
// customRightPressed(key) of the page that holds the pad.
Item {
    id: pad

    signal btnNumberPressed(string key)
    signal customLeftBtnPressed(string key)
    signal customRightBtnPressed(string key)

    property alias style: padStyle

    QtObject {
        id: d
        readonly property int leftKeyIndex: 9
        readonly property int rightKeyIndex: 11
    }

    // With enableAll every key works; otherwise the keys at the given indices, or
    // all keys when none are given, are disabled and dimmed.
    function controlButtons(enableAll, indices) {
        for (let i = 0; i < keys.count; ++i) {
            const key = keys.itemAt(i);
            const off = !enableAll && (!indices || indices.length === 0 || indices.indexOf(i) !== -1);
            key.enabled = !off;
            key.opacity = off ? 0.3 : 1.0;
        }
    }

    function keyPressed(index, key) {
        if (index === d.leftKeyIndex)
            customLeftPressed(key);
        else if (index === d.rightKeyIndex)
            customRightPressed(key);
        else
            calcNumberPressed(key);
    }

    width: 3 * padStyle.btnWidth + 3 * padStyle.columnSpacing - 1
    height: 4 * padStyle.btnHeight + 4 * padStyle.rowSpacing - 1

    NumberPadStyle {
        id: padStyle
    }

    Grid {
        anchors.centerIn: parent
        rows: 4
        columns: 3
        columnSpacing: padStyle.columnSpacing
        rowSpacing: padStyle.rowSpacing

        Repeater {
            id: keys
            model: padStyle.overrideModel ? padStyle.customModel
                                          : padStyle.phoneLayout ? padStyle.phoneModel : padStyle.keypadModel

            CustomButton {
                readonly property bool special: index === d.leftKeyIndex || index === d.rightKeyIndex
                objectName: "calc_" + modelData
                width: padStyle.btnWidth
                height: padStyle.btnHeight
                radius: padStyle.btnRadius
                flat: true
                color: special ? padStyle.btnNonNumberColor : padStyle.btnColor
                textColor: special ? padStyle.btnNonNumberTextColor : padStyle.btnTextColor
                borderColor: padStyle.btnBorderColor
                borderWidth: padStyle.btnBorderWidth
                family: padStyle.btnTextFamily
                pointSize: padStyle.btnTextSize
                weight: padStyle.btnTextWeight
                text: modelData
                onClicked: pad.keyPressed(index, modelData)
            }
        }
    }
}
