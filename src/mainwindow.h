#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class Configuration;
class QCloseEvent;
class QShowEvent;
class QTimer;
class Ui_MainWindow;
class UpdateEngine;

// The updater's only window and the owner of the run: creates the update engine, starts it once the
// configuration is ready, shows progress and progress texts, asks before aborting and before a reboot,
// reports failures, and at the end starts the client or the next updater and closes.
class MainWindow : public QWidget
{
    Q_OBJECT
public:
    // config is not owned and must outlive the window.
    explicit MainWindow(Configuration *config);
    // The same with an engine made by the caller (a test's engine with scripted runs); the window becomes
    // its parent.
    MainWindow(Configuration *config, UpdateEngine *engine);
    ~MainWindow() override;

    // Fills the version label from the configuration; called once the command line is parsed.
    void updateTexts();
    // Step one only: removes the reboot-question markers of an earlier run from the temporary directory.
    void delete_force_update_files();
    // Creates an empty marker file of this user in the system's temporary directory (see MarkerFile::write).
    void write_force_update_file(const QString &name);

    // How the run ended, for the log's last line: "fatal" after a fatal error, "finished" after a finished
    // update, "error" after a failed run or a refused start, "cancelled" when the user stopped it, and "error"
    // for any other end (the version query gave no answer).
    QString outcome() const;

    // The window while it exists; install commands connect their reboot request to it.
    static MainWindow *instance;

    Ui_MainWindow *ui;
    Configuration *config;
    UpdateEngine *engine;

public slots:
    void onRebootWithConfirmation();
    void onFatalError(const QString &text);
    void onStartUpdate();
    void onStartNewUpdater();
    void onAppendText(const QString &text);
    void onUpdateFinished();
    void onUpdateCanceled();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void onEngineError(const QString &text);
    void onProgress(qreal progress);
    void onDetailsClicked();
    void onOtherInstanceActivate(const QString &text);
    void onConfigurationError(const QString &text);
    void onStartClient();
    // A fatal error (engine: 2, configuration: 1): no run starts any more; a running one is cancelled, and
    // the program ends with exitCode once the box is closed and the run has stopped (its replacement rolled
    // back).
    void reportFatalError(const QString &text, int exitCode);
    void exitAfterFatalErrorWhenStopped();
    // The details view's lines: appended now, or the batch's waiting ones (see onAppendText).
    void appendLines(const QString &text);
    void appendPendingLines();

    // Where the run is. Waiting: none has started (the configuration may not be ready yet, or a start was
    // refused). Running: started; only Waiting starts a run, so a run that ended is never started again.
    // Then Finished (the client or the next updater is started 1000 ms later), Failed (cancelled or failed
    // without the user's asking: the window waits for the user) or Aborting (the user asked to stop, or
    // answered the reboot question, and the program quits once the engine has stopped). Closed: the user
    // closed the window before any run.
    enum class RunState { Waiting, Running, Finished, Failed, Aborting, Closed };

    RunState m_state = RunState::Waiting;
    int m_fatalExitCode = 0; // set by the first fatal error, in any state; from then on no run starts
    bool m_errorShown = false; // an engine error was shown: unless the run finished, its outcome is an error
    bool m_rebootAsked = false; // the reboot question was put: the end of the run hands over to nothing
    // Guards against a second box while one runs its own event loop.
    bool m_cancelBoxOpen = false; // the cancel report's box, where a second cancel report may arrive
    bool m_fatalBoxOpen = false; // the fatal error's box: the program does not exit before it was seen
    QTimer *m_lineBatch = nullptr; // runs while lines come in a quick succession
    int m_linesThisBatch = 0;
    QStringList m_pendingLines; // for the view at the end of the batch
};
