/*
 * Stretches test time limits by an environment factor and the current load per processor. The
 * factor is cached for one second behind a mutex, so all threads share one value.
 */
#include "support/machinetime.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QThread>

#include <algorithm>
#include <climits>

namespace {

// An unreadable or unparsable load counts as 1.0. For example, load 6 on 4 processors gives 1.5.
double loadPerProcessor()
{
    QFile file("/proc/loadavg");
    if (!file.open(QIODevice::ReadOnly))
        return 1.0;
    bool ok = false;
    const double load = file.readAll().split(' ').value(0).toDouble(&ok);
    const int processors = std::max(1, QThread::idealThreadCount());
    return ok ? load / processors : 1.0;
}

double knob()
{
    bool ok = false;
    const double value = qEnvironmentVariable("CORVALINK_TEST_TIME_SCALE").toDouble(&ok);
    return ok && value > 0 ? value : 1.0;
}

} // namespace

double timeScale()
{
    static QMutex mutex;
    static QElapsedTimer age;
    static double scale = 1.0;
    QMutexLocker lock(&mutex);
    if (!age.isValid() || age.elapsed() >= 1000) {
        scale = knob() * std::max(1.0, loadPerProcessor());
        age.start();
    }
    return scale;
}

int scaledMs(int ms)
{
    // The result is capped at INT_MAX / 2 so that a large scale cannot overflow int.
    return int(std::min<double>(INT_MAX / 2, ms * timeScale()));
}
