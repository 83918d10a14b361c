#pragma once

// A process a test or a benchmark starts (a broker, a simulator, a server). The
// kernel ends it with the test process, even when the test dies without cleaning
// up; otherwise it is ended when the object goes: asked first, then killed.

#include "common/Timeouts.h"

#include <QProcess>

#include <signal.h>
#include <sys/prctl.h>

class ChildProcess : public QProcess {
public:
    ~ChildProcess() override { stop(); }

    void stop() {
        if (state() == QProcess::NotRunning)
            return;
        terminate();
        if (!waitForFinished(Timeouts::Prompt)) {
            kill();
            waitForFinished(Timeouts::Prompt);
        }
    }

protected:
    void setupChildProcess() override { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }
};
