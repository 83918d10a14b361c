#pragma once

#include "devices/DOZCamera.h"

// A camera running the container-code reader ("ccr1", "ccr2").
class Container : public DOZCamera {
public:
    Container(const QUrl& url, QObject* parent);
    ~Container() override;

protected:
    PostReader postReader() const override { return &read; }

private:
    static bool read(const QString& camera, const QByteArray& data,
                     const QSharedPointer<DOZReading>& reading);
};
