#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QSharedPointer>
#include <QString>

// A contact-less tag as the RFID reader reports it: its UID and technology.
class Tag {
public:
    using Ptr = QSharedPointer<Tag>;

    // Technology bits as the reader service numbers them.
    enum Type : int {
        Unknown = 0,
        ISO14443_4A = 0x1,
        ISO14443_4B = 0x2,
        MifareClassic1K = 0x4,
        MifareClassic4K = 0x8,
        MifarePlus2K = 0x10,
        MifarePlus4K = 0x20,
        MifareUltralight = 0x40,
        MifareMini = 0x80,
        MifareDesfire = 0x100,
        EMV = 0x200,
        Other = 0x8000
    };

    Tag() = default;
    Tag(const QString& uid, Type type);
    virtual ~Tag() = default;

    const QString& uid() const { return mUid; }
    Type type() const { return mType; }
    void setUid(const QString& uid) { mUid = uid; }
    void setType(Type type) { mType = type; }

    virtual QJsonObject toJson() const;

    static Ptr fromJson(const QJsonObject& json);
    static QString typeToStr(Type type);
    // The uid for log lines: answers may carry no tag, and a missing one is named
    // rather than dereferenced.
    static QString uidOf(const Ptr& tag);
    // Whether a uid a peer reports is in the reader's form, 1 to 32 hexadecimal
    // digits (a tag's serial number of up to 16 bytes): a uid goes into log
    // lines, the database and the back office's records, so anything else is
    // refused where it is read.
    static bool isReaderUid(const QString& uid);
    static constexpr int MaxUidChars = 32;

private:
    QString mUid;
    Type mType = Unknown;
};

Q_DECLARE_METATYPE(Tag::Ptr)
