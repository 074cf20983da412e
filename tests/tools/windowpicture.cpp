// Renders the main window offscreen into a PNG, as a user sees it during step two of an update: version
// label filled in, part of the progress done and the details shown. Like the program it speaks the language of
// the system's locale (LANG=de_DE.UTF-8 gives the German window), with the translations built beside it.
// Usage: window_picture <output.png>
#include "configuration.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"
#include "updateengine.h"

#include <QApplication>
#include <QLocale>
#include <QTextStream>
#include <QTranslator>

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: window_picture <output.png>\n";
        return 2;
    }

    // Loaded as the program loads them; a language without a translation stays English.
    const QString locale = QLocale::system().name();
    QTranslator updateTranslator;
    updateTranslator.load(QStringLiteral(UPDATE_PROGRAM_DIR "/translations/update_") + locale);
    app.installTranslator(&updateTranslator);
    QTranslator qtTranslator;
    qtTranslator.load(QStringLiteral(UPDATE_PROGRAM_DIR "/translations/qt_") + locale);
    app.installTranslator(&qtTranslator);

    Configuration config;
    config.m_clientUpdate = 1;
    config.m_channel = 1;
    config.m_versionString = "3.7.2";
    MainWindow window(&config);
    window.updateTexts();
    window.show();

    // The first texts of a run, each in the context of the task that shows it.
    const QString download = QCoreApplication::translate("DownloadTaskSpecification", "Downloading %1");
    const QString lines[] = {
        QCoreApplication::translate("MainTaskSpecification", "Starting update process for client"),
        QCoreApplication::translate("IniDownloadTaskSpecification", "Download / check product ini"),
        QCoreApplication::translate("DownloadFileListTaskSpecification", "Downloading files"),
        download.arg("cv5client_linux_x86"),
        download.arg("libcorvalink.so.5"),
        download.arg("translations/cv5client_de.qm"),
    };
    for (const QString &line : lines)
        window.onAppendText(line);
    emit window.engine->updateProgress(0.45);
    window.ui->detailsButton->click();
    QApplication::processEvents();

    if (!window.grab().save(QString::fromLocal8Bit(argv[1]))) {
        QTextStream(stderr) << "could not write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
