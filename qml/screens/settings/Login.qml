import QtQuick 2.15

// Stand-in for the settings login page, so that the window's screen list loads;
// the login page replaces it.
Item {
}
