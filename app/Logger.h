#pragma once

#include <QMutex>

namespace manager {

// Takes over Qt's message output once created: every message is formatted with
// Qt's message pattern, stamped with the seconds since the logger was created and
// written to syslog and, when asked, to standard error. A fatal message ends the
// process. Which messages pass is set by one of five levels.
class Logger {
public:
    enum Level {
        LevelError = 0, // critical and fatal only
        LevelWarning,   // also warnings
        LevelInfo,      // also information (the default)
        LevelDebug,     // also debug
        LevelAll        // also Qt's own "qt." categories
    };

    static Logger* instance();

    void setLevel(int level);
    void setLevel(Level level);
    void setColor(bool color);
    void setSyslog(bool enabled);
    void setStderr(bool enabled);

    QMutex* getMutex();
    bool getSyslog() const;
    bool getStderr() const;
    // Milliseconds on the monotonic clock at creation.
    double getStartTime() const;

private:
    Logger();
    Q_DISABLE_COPY(Logger)

    static Logger* mInstance;

    QMutex mMutex;
    bool mSyslog = true;
    bool mStderr = false;
    double mStartTime = 0;
};

} // namespace manager
