import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.Material 2.15
import QtQuick.Window 2.15
import QtQuick.FreeVirtualKeyboard 1.0
// Named, as the controls hold a Header of their own.
import "../../controls" as Controls

// The settings home page: the list of pages, one open page at a time on the
// stack, the endings behind a confirmation and the on-screen keyboard.
//
// A page reaches the stack through its attached `StackView.view` (objectName
// "settingsStack"): `StackView.view.push(Qt.resolvedUrl("Other.qml"))` opens a
// further page over it and `StackView.view.pop()` returns. A page that needs the
// whole screen sets `StackView.view.headerHidden = true` (and false before it
// pops); the header is 0 high while it is set, and leaving the settings clears it.
//
// While the keyboard is up, the open page moves up as far as it takes for the
// field being typed into to show above the keyboard, and back down when the
// keyboard goes; pages need nothing of their own for it.
//
// The keyboard comes up only for a field tapped: when it goes down (Enter, a
// button that hides it, a popup taking the focus), the field it typed into
// lets go of its focus too. Else a popup closing, which hands the focus back
// where it was, would give it back to the field, and a field given the focus
// asks for the keyboard.
Page {
    id: root
    objectName: "settingsMain"

    readonly property var pages: [
        { "title": qsTr("Terminal"), "hint": qsTr("Terminal information and settings"), "page": "Terminal", "icon": "ticket.svg" },
        { "title": qsTr("Diagnostics"), "hint": qsTr("System health and diagnostic"), "page": "Diagnostics", "icon": "diagnostic.svg" },
        { "title": qsTr("Region"), "hint": qsTr("Date, time and languange settings"), "page": "Region", "icon": "region.svg" },
        { "title": qsTr("Audio"), "hint": qsTr("Adjust audio volume"), "page": "Audio", "icon": "audio.svg" },
        { "title": qsTr("Display"), "hint": qsTr("Adjust display brightness and mode"), "page": "Display", "icon": "brightness-2.svg" },
        { "title": qsTr("Network"), "hint": qsTr("Configure Ethernet, WiFi and Modem"), "page": "Network", "icon": "network.svg" },
        { "title": qsTr("Update"), "hint": qsTr("Check for software and sytem updates"), "page": "Update", "icon": "update.svg" },
        { "title": qsTr("Event Log"), "hint": qsTr("Examine system events and alarms"), "page": "EventLog", "icon": "log.svg" }
    ]
    property string pageTitle
    // How far the open page is moved up, out of the keyboard's way.
    property real lift: 0
    // Space kept between the field being typed into and the keyboard.
    readonly property real liftMargin: 10
    readonly property Item focusItem: Window.activeFocusItem
    readonly property bool keyboardUp: Qt.inputMethod.visible
    // The field the keyboard is up for.
    property Item editedField: null

    function openPage(entry) {
        // Only the list opens pages: a tap that reaches it while a page is
        // shown, or during the push, must not stack a second one.
        if (stack.depth !== 1 || stack.busy)
            return;
        console.log("[QML] Opening settings page : " + entry.page);
        pageTitle = entry.title;
        stack.push(Qt.resolvedUrl(entry.page + ".qml"));
    }

    // Where a technician stands, for the debug log: the header's title and the
    // page under it, once each time it changes.
    property string shownPage
    function logShownPage() {
        if (!visible || !stack.currentItem)
            return;
        const shown = header.title + " (" + stack.currentItem.objectName + ")";
        if (shown === shownPage)
            return;
        shownPage = shown;
        console.log("[QML] Settings page shown : " + shown);
    }

    function ask(command) {
        confirmation.command = command;
        confirmation.open();
    }

    function takesText(item) {
        return !!item && item.inputMethodHints !== undefined;
    }

    function followEditedField() {
        if (keyboardUp) {
            if (takesText(focusItem))
                editedField = focusItem;
            return;
        }
        if (editedField)
            Qt.callLater(letGo, editedField);
        editedField = null;
    }

    // The field and every focus scope around it up to this page let go, so
    // that the focus coming back to the page stops at the page: a control
    // holding the field (a spin box) would hand it on to the field. A field
    // elsewhere in the window (on a popup) lets go alone.
    function letGo(field) {
        if (keyboardUp && field === editedField)
            return;
        let ancestor = field.parent;
        while (ancestor && ancestor !== root)
            ancestor = ancestor.parent;
        if (!ancestor) {
            field.focus = false;
            return;
        }
        for (let item = field; item !== root; item = item.parent)
            item.focus = false;
    }

    function isOnStack(item) {
        for (; item; item = item.parent) {
            if (item === stack)
                return true;
        }
        return false;
    }

    // The text input itself, or the control that holds it as its content (a
    // spin box), so that the whole control shows.
    function fieldOf(input) {
        const owner = input.parent;
        return owner && owner.contentItem === input ? owner : input;
    }

    // The field's place is read in the stack's own coordinates, where the page
    // lies as it would unmoved, so that moving it does not change how far it
    // has to move. The keyboard's top is where the panel ends up once raised.
    function followFocus() {
        if (!visible || !keyboardUp || !focusItem || !isOnStack(focusItem)) {
            lift = 0;
            return;
        }
        const field = fieldOf(focusItem);
        const fieldBottom = field.mapToItem(stack, 0, field.height).y;
        const keyboardTop = pageArea.mapFromItem(root, 0, root.height - inputPanel.height).y;
        lift = Math.max(0, fieldBottom + liftMargin - keyboardTop);
    }

    // A fresh list: an immediate pop would skip the transition that fades the
    // list back in, and leave it hidden under the header.
    function reset() {
        stack.clear(StackView.Immediate);
        stack.push(listPage, {}, StackView.Immediate);
        stack.headerHidden = false;
        confirmation.close();
        Qt.inputMethod.hide();
    }

    clip: true

    header: Header {
        id: header
        objectName: "settingsHeader"
        height: stack.headerHidden ? 0 : 70
        visible: !stack.headerHidden
        title: stack.depth > 1 ? root.pageTitle : manager.dynTr + qsTr("Settings")
        backVisible: stack.depth > 1
        onBackClicked: {
            Qt.inputMethod.hide();
            stack.pop();
        }
        onCommandRequested: root.ask(command)
        onLogoutRequested: manager.settingsLogoutRequest()
    }

    // Clipped, so that a page moved up slides under the header, not over it.
    Item {
        id: pageArea

        anchors.fill: parent
        clip: true

        StackView {
            id: stack
            objectName: "settingsStack"

            property bool headerHidden: false

            width: parent.width
            height: parent.height
            y: -root.lift
            initialItem: listPage
            // Once the push or pop has set the header's title too.
            onCurrentItemChanged: Qt.callLater(root.logShownPage)
        }
    }

    Component {
        id: listPage

        Column {
            objectName: "settingsList"

            Repeater {
                model: root.pages

                RowButton {
                    objectName: "row" + modelData.page
                    width: stack.width
                    height: stack.height / 8
                    // The rows touch, as one list.
                    topInset: 0
                    bottomInset: 0
                    text: modelData.title
                    hint: modelData.hint
                    buttonIcon: "qrc:/qml/images/Icons/" + modelData.icon
                    onClicked: root.openPage(modelData)
                }
            }
        }
    }

    Controls.CustomPopup {
        id: confirmation
        objectName: "confirmation"

        property string command

        isDialog: true
        text: manager.dynTr + qsTr("Are you sure?")
        // In this page's words, like the question (the settings pages have no
        // translation of their own).
        yesText: manager.dynTr + qsTr("Yes")
        noText: manager.dynTr + qsTr("No")
        onButtonYesPressed: {
            console.log("[QML] Confirmed : " + command);
            if (command === "reboot")
                manager.rebootRequest();
            else if (command === "shutdown")
                manager.shutdownRequest();
            else if (command === "restart")
                manager.exitRequest();
        }
    }

    InputPanel {
        id: inputPanel

        // How far the panel is up: only this slides, so that a change of the
        // page's height (the main header hides with the settings) moves the
        // hidden panel with the edge at once instead of sliding it into view.
        property real raised: Qt.inputMethod.visible ? 1 : 0

        objectName: "inputPanel"
        // On the page itself, not in its content under the header, so that
        // "below the visible area" is below the window's bottom edge.
        parent: root
        z: 99
        x: 0
        width: root.width
        height: 250
        y: root.height - height * raised

        Behavior on raised {
            NumberAnimation {
                duration: 150
                easing.type: Easing.InOutQuad
            }
        }
    }

    // Along with the panel, which slides as fast.
    Behavior on lift {
        NumberAnimation {
            duration: 150
            easing.type: Easing.InOutQuad
        }
    }

    onFocusItemChanged: {
        followEditedField();
        followFocus();
    }
    onKeyboardUpChanged: {
        followEditedField();
        followFocus();
    }
    onVisibleChanged: {
        shownPage = "";
        reset();
    }
}
