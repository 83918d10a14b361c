.pragma library

// The rules the network pages share, kept free of any item so that they can be
// checked on their own.

// Four dotted decimal numbers from 0 to 255 without leading zeros. An empty
// field counts as valid: only the address and the netmask are required, and
// only in manual mode, which the Save checks see to.
var addressPattern = /^((25[0-5]|(2[0-4]|1\d|[1-9]|)\d)\.?\b){4}$/;

function isValidAddress(text) {
    return text === "" || addressPattern.test(text);
}

// The shade of a value by its row caption: "green", "amber", "red", or "" for
// the normal text colour. An unreported value is empty and shows as not good.
function valueShade(caption, value) {
    if (caption === "Connection State" || caption === "State") {
        if (value === "Connected")
            return "green";
        return value === "Disconnected" ? "red" : "amber";
    }
    if (caption === "Connectivity") {
        if (value === "Full")
            return "green";
        return value === "Portal" || value === "Limited" ? "amber" : "red";
    }
    return "";
}
