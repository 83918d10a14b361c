#pragma once

namespace manager {

// Stores a mirrored value and tells whether it changed, so that a property's
// change signal goes out only on a real change.
template <typename T>
bool assignIfChanged(T& stored, const T& value) {
    if (stored == value)
        return false;
    stored = value;
    return true;
}

} // namespace manager
