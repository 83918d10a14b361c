#pragma once

#include <QString>

// Someone who may open the settings screens with a PIN.
struct User {
    qint32 id = 0;
    QString firstName;
    QString lastName;
    QString pin;
};
