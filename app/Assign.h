#pragma once

// Guarded setters: a stored value changes, and its change signal goes out, only
// when the new value differs from the held one, so that bindings and watchers
// never see a change that is none.

namespace AssignDetail {
// Keeps the new value out of template deduction: the stored member alone
// names the type, and the value converts to it.
template <typename T>
struct Same {
    using type = T;
};
} // namespace AssignDetail

// Stores value and tells whether it changed.
template <typename T>
bool assignIfChanged(T& stored, const typename AssignDetail::Same<T>::type& value) {
    if (stored == value)
        return false;
    stored = value;
    return true;
}

// Stores value and, when it changed, emits the owner's change signal after it
// is stored (a receiver that reads the property sees the new value).
template <class Owner, typename T>
bool setAndNotify(Owner* owner, T& stored, const typename AssignDetail::Same<T>::type& value,
                  void (Owner::*changed)()) {
    if (assignIfChanged(stored, value)) {
        emit(owner->*changed)();
        return true;
    }
    return false;
}
