#pragma once

#include <QByteArray>
#include <QDebug>
#include <QThread>

// Test support: a run started with CORVALINK_TEST_PAUSE_AT set to point logs "Test pause at <point>" there and
// stops for a minute, so that a test can kill it at exactly that moment. Does nothing otherwise.
inline void pauseForTestAt(const char *point)
{
    if (qgetenv("CORVALINK_TEST_PAUSE_AT") != point)
        return;
    qDebug() << "Test pause at" << point;
    QThread::sleep(60);
}
