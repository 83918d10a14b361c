#pragma once

#include "devices/DOZCamera.h"

// A camera running the number-plate reader ("alpr1" front, "alpr2" back).
class Plate : public DOZCamera {
public:
    Plate(const QUrl& url, QObject* parent);
    ~Plate() override;

protected:
    PostReader postReader() const override { return &read; }

private:
    static bool read(const QString& camera, const QByteArray& data,
                     const QSharedPointer<DOZReading>& reading);
};
