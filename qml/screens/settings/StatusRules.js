.pragma library

// The colour rules of the settings pages as plain functions, so that the pages
// bind to them and a table of cases checks them without a window. Each returns
// a name that the page turns into a Material colour: "red", "amber", "green", or
// "" for the normal text colour.

function boxStatus(status) {
    if (status === "offline" || status === "Error")
        return "red";
    if (status === "out-of-service")
        return "amber";
    return "green";
}

function updateStatus(status) {
    switch (status) {
    case "Disconnected":
    case "Service not running":
    case "Installation failed":
    case "Download failed":
        return "red";
    case "Ready to install":
        return "green";
    case "Downloading":
    case "Installing":
        return "amber";
    default:
        return "";
    }
}

function versionText(version) {
    return version === undefined || version === null || version === "" ? "None" : String(version);
}

// Neither link reports a status text of its own: a link that is not active is
// "offline", a link that reports a fault is "Error", else "online".
function dispenserStatus(dispenser) {
    if (!dispenser || !dispenser.active)
        return "offline";
    return dispenser.isJammed ? "Error" : "online";
}

function readerStatus(rfid, errorState) {
    if (!rfid || !rfid.active)
        return "offline";
    return rfid.state === errorState ? "Error" : "online";
}
