#pragma once

#include <QStringList>

class Configuration;
class DirectoryLock;
class MainWindow;

// The run's start once the window exists: parses the command line and, when it is usable, schedules the
// first start attempt and shows the window. False when the command line was refused: the user has been
// told in the box "Error" by then, and the program ends with exit code 1 without running its event loop.
bool startUpdater(Configuration &configuration, MainWindow &window, const QStringList &arguments);

enum class RunStart {
    Go, // the locks are held (or the engine reports why the installation's could not be had)
    OtherRunning, // another run holds them: this one ends
    NoSession, // step two from a session directory that no longer names an installation: this one ends
};

// Takes the locks of this run before anything else happens: the installation's, and in step two ("--clientupdate"
// first) also the session's, which is the program's own directory. Step two's installation is the one its
// session record names. Step one does not wait; step two waits up to 30 s, for step one to quit. Either waits a
// few seconds more for a run of this user that is ending. A step two that runs from a session directory ends
// when that directory is gone or was made anew meanwhile (another run finished the session), or when its record
// names no existing installation other than the directory itself: it never takes its own directory for the
// installation. Every ending is logged with its reason here, except OtherRunning, which main logs.
RunStart lockRunAtStart(const QStringList &arguments, DirectoryLock *session, DirectoryLock *installation);
