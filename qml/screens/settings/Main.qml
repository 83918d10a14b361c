import QtQuick 2.15

// Stand-in for the settings home page, so that the window's screen list loads;
// the settings pages replace it.
Item {
}
