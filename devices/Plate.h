#pragma once

#include "devices/DOZCamera.h"

// A camera running the number-plate reader ("alpr1" front, "alpr2" back).
class Plate : public DOZCamera {
public:
    Plate(const QUrl& url, QObject* parent);
    ~Plate() override;

    bool processData(const QByteArray& data, const QSharedPointer<DOZReading>& reading) override;
};
