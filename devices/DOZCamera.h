#pragma once

#include "app/Log.h"
#include "deferred/deferreddata.h"
#include "deferred/threadworker.h"
#include "devices/DOZReading.h"
#include "transport/HttpClient.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTime>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class QAuthenticator;
class QNetworkReply;

// The program's link to one recognition camera running a plate-reader or a
// container-code-reader application. The camera is polled for its status,
// triggered over HTTP with retries, and posts its heartbeats and readings to the
// camera manager's listener, which hands them here. Its XML configuration, which
// tells it where to post, is downloaded, rewritten from the camera settings file
// and uploaded again. The kinds differ only in how a reading post is parsed.
// A large post (a reading with its images) is parsed on a thread of the
// camera's own, so that the screen and the requests are served meanwhile; the
// camera's posts are handled in the order they came all the same, and those
// still being read when the camera goes are dropped before it has gone.
class DOZCamera : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString firmwareVersion READ firmwareVersion NOTIFY firmwareVersionChanged)
    Q_PROPERTY(QString vezarId READ vezarId NOTIFY vezarIdChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString serialNumber READ serialNumber NOTIFY serialNumberChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(QDateTime lastCommunication READ lastCommunication NOTIFY statusChanged)
    Q_PROPERTY(QDateTime lastTrigger READ lastTrigger NOTIFY lastTriggerChanged)
    Q_PROPERTY(QString lastPlate READ lastPlate NOTIFY lastReadingChanged)

public:
    enum Type { ALPR = 0, CCR = 1 };
    Q_ENUM(Type)

    // The outcome of one camera's trigger; a null reading means failure.
    struct Result {
        QString error;
        QSharedPointer<DOZReading> reading;
    };

    DOZCamera(Type type, const QUrl& url, QObject* parent);
    // Settles the trigger and the data waits still open, as failed: a trigger run
    // of the camera manager must end even when a rebuild deletes the camera.
    ~DOZCamera() override;

    // A post up to this size is parsed at once, where the camera lives: that
    // takes well under a millisecond.
    static constexpr int ReadAtOnceBytes = 64 * 1024;

    // Fills the reading from the body of a reading post; false when the body is no JSON object.
    bool processData(const QByteArray& data, const QSharedPointer<DOZReading>& reading);

    void setResponseTimeoutMsec(int msec);
    void setStatusIntervalMsec(int msec);
    void setType(const QString& type);
    void setTitle(const QString& title);
    void setUrl(const QUrl& url);
    void setModel(const QString& model);
    void setFirmwareVersion(const QString& firmwareVersion);
    void setVezarId(const QString& vezarId);
    void setSerialNumber(const QString& serialNumber);
    void setStatus(const QString& status);
    void setLastCommunication(const QDateTime& lastCommunication);

    QString type() const { return mType; }
    Type type2() const { return mKind; }
    QUrl url() const { return mUrl; }
    QString title() const { return mTitle; }
    QString model() const { return mModel; }
    QString firmwareVersion() const { return mFirmwareVersion; }
    QString vezarId() const { return mVezarId; }
    QString serialNumber() const { return mSerialNumber; }
    QString status() const { return mStatus; }
    QDateTime lastCommunication() const { return mLastCommunication; }
    QDateTime lastTrigger() const { return mLastTrigger; }
    QString lastPlate() const;
    QSharedPointer<DOZReading> lastReading() const { return mLastReading; }

    // Triggers the camera, repeating a failed request up to `retries` times.
    // Resolves with an empty text, or rejects with the failure text.
    Deferred<QString> startCameraProcess(const QString& id, int retries);
    // The camera's next reading post, within msec milliseconds.
    Deferred<DOZCamera::Result> waitTCPDataMessage(int msec);
    // One post of the camera to the listener.
    void handleTCPMessage(const QString& path, const QByteArray& data);
    void stop();

    // The XML configuration: download, rewrite and upload.
    void updateCameraConfiguration(const QString& settingsFile, const QString& serverAddress, int port);
    Deferred<int, QJsonValue> downloadConfiguration(const QUrl& url, const QString& settingsFile,
                                                    const QString& serverAddress, int port);
    QByteArray parseCameraXMLData(const QByteArray& data, const QString& settingsFile,
                                  const QString& serverAddress, int port);
    void uploadConfiguration(const QUrl& url, const QJsonValue& xml);

signals:
    void retrieveTriggerDataSignal(QString type, const DOZReading* cameraData);
    void typeChanged();
    void titleChanged();
    void urlChanged();
    void modelChanged();
    void firmwareVersionChanged();
    void vezarIdChanged();
    void serialNumberChanged();
    void statusChanged();
    void processDataFinished(DOZCamera::Result result);
    void lastTriggerChanged();
    void lastReadingChanged();

protected:
    // A kind's reading of a post into a reading, for the camera of that name. It
    // may run on the camera's parsing thread, so it touches nothing of the camera.
    using PostReader = bool (*)(const QString& camera, const QByteArray& data,
                                const QSharedPointer<DOZReading>& reading);
    virtual PostReader postReader() const = 0;

    // Log lines of every kind of camera begin with this class's tag; `label` is the
    // camera name in brackets, which most lines carry next.
    static LogTag log();
    QString label() const;
    static QString label(const QString& camera);

    // Reads a reading post: fills the fields every kind of camera posts and returns
    // the post for the kind's own fields, or nothing when it is no JSON object.
    static std::optional<QJsonObject> readPost(const QString& camera, const QByteArray& data,
                                               const QSharedPointer<DOZReading>& reading);

    // The conversions of a posted JSON value to a reading's field types: the
    // empty value of the type for anything that does not convert.
    static QString toText(const QJsonValue& value);
    static double toDouble(const QJsonValue& value);
    static int toInt(const QJsonValue& value);
    static QDateTime toDateTime(const QJsonValue& value);
    static QTime toTime(const QJsonValue& value);
    static QByteArray toBytes(const QJsonValue& value);

private:
    struct Wait;

    void retrieveCameraInfo();
    void parseCameraInfo(const QByteArray& data);
    void processHeartbeatMessage(const QByteArray& data);
    void applyHeartbeat(const QJsonObject& heartbeat);
    void finishReading(const QString& path, bool parsed, const QSharedPointer<DOZReading>& reading);
    // Runs `work` at once for a small body when no earlier post is still being
    // parsed, else on the parsing thread; `then` gets its result where the
    // camera lives, post after post in the order they came.
    template <typename Parsed>
    void parseInOrder(int bodySize, const std::function<Parsed()>& work,
                      const std::function<void(const Parsed&)>& then);
    // Drops the posts still waiting on the parsing thread and waits for the one
    // it is reading, so that nothing is read or reported once the camera is gone.
    void endParsing();
    Deferred<QString> sendCameraTrigger(const QUrl& url, Deferred<QString> trigger);
    void onAuthRequired(QNetworkReply* reply, QAuthenticator* authenticator);
    void finishWait(const std::shared_ptr<Wait>& wait);
    // Path prefix of the camera application's calls, by the camera name.
    QString prefix() const;
    QUrl urlWithPath(const QString& path) const;

    QString mType;
    Type mKind;
    QUrl mUrl;
    HttpClient mClient;
    int mRetriesLeft = 0;
    int mResponseTimeoutMsec = 0;
    // Counts configuration updates: one that a newer update overtook uploads
    // nothing, so the camera never ends up with an older address.
    quint64 mConfigUpdates = 0;
    int mStatusIntervalMsec = 0;
    QDateTime mLastCommunication;
    QString mFirmwareVersion;
    QString mVezarId;
    QString mModel;
    QString mSerialNumber;
    QString mStatus;
    QString mTitle;
    QString mTriggerId;
    QTimer mStatusTimer;
    QDateTime mLastTrigger;
    QSharedPointer<DOZReading> mLastReading;
    // Triggers and data waits not yet settled, by a serial number.
    QHash<quint64, Deferred<QString>> mOpenTriggers;
    QHash<quint64, std::shared_ptr<Wait>> mOpenWaits;
    quint64 mSerial = 0;
    // Started at the first large post.
    std::optional<ThreadWorker> mParser;
    // Posts handed to the parsing thread whose results are not back yet.
    int mParsing = 0;
    // Set as the camera goes: the posts still waiting on the thread are skipped.
    std::shared_ptr<std::atomic<bool>> mParsesDropped = std::make_shared<std::atomic<bool>>(false);
};

Q_DECLARE_METATYPE(DOZCamera::Result)
