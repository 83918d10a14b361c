import QtQuick 2.15

// Stand-in for the keyboard panel until the keyboard module is built with the program.
Item {
    height: 250
}
