#pragma once

#include <QVariantMap>

// The built-in settings table: every key the program knows, typed (bool, int or
// text), with the value it has when neither the settings file nor the command
// line says otherwise. Built on first use, so that any static initialiser may
// read it safely.
const QVariantMap& configDefaults();
