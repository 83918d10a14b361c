import QtQuick 2.15
import QtQuick.Controls.Material 2.15

// The keys and the look of the number pad. An item, not a plain object, so that
// it follows the Material theme of the pad that holds it.
Item {
    id: style

    QtObject {
        id: d
        readonly property bool dark: style.Material.theme === Material.Dark
    }

    property string leftArrow: "\u2190"
    property var phoneModel: ["1", "2", "3", "4", "5", "6", "7", "8", "9", leftArrow, "0", "CLR"]
    property var keypadModel: ["7", "8", "9", "4", "5", "6", "1", "2", "3", leftArrow, "0", "CLR"]
    property var customModel: []
    property int btnWidth: 118
    property int btnHeight: 70
    property bool phoneLayout: true
    property bool overrideModel: false
    property int columnSpacing: 6
    property int rowSpacing: 7
    property int btnRadius: 4
    property color btnColor: d.dark ? "black" : "white"
    property string btnTextFamily: "Arial"
    property int btnTextSize: 16
    property int btnTextWeight: Font.Medium
    property color btnTextColor: d.dark ? "white" : "black"
    property color btnBorderColor: d.dark ? "transparent" : "black"
    property int btnBorderWidth: d.dark ? 0 : 1
    property color btnNonNumberColor: d.dark ? "#787878" : "#D6D6D6"
    property color btnNonNumberTextColor: d.dark ? "white" : "black"

    visible: false
}
