#pragma once

#include "cards/Tag.h"

// A tag whose content follows a named content template.
class Card : public Tag {
public:
    using Ptr = QSharedPointer<Card>;

    Card() = default;
    Card(const QString& uid, Type type);
    ~Card() override = default;

    const QString& name() const { return mName; }
    void setName(const QString& name) { mName = name; }

    // The tag, the template name and the content; an empty content travels as null.
    QJsonObject toJson() const override;

    virtual QJsonObject data() const = 0;
    virtual void setData(const QJsonObject& data) = 0;

private:
    QString mName;
};

Q_DECLARE_METATYPE(Card::Ptr)
