import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Layouts 1.15
import "NetworkRules.js" as Rules

// An address field of the Ethernet configuration. Its text turns red when
// editing finishes on an invalid address, so that the technician sees it once
// done with the field rather than at every key.
TextField {
    property bool invalid: false

    Layout.fillWidth: true
    font.pixelSize: 16
    // Digits and dots: the keyboard offers its number pad.
    inputMethodHints: Qt.ImhFormattedNumbersOnly
    color: invalid ? Material.color(Material.Red) : Material.foreground
    onEditingFinished: invalid = !Rules.isValidAddress(text)
}
