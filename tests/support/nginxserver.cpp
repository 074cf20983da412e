/*
 * Runs a throwaway nginx that serves a directory over HTTP on a free port of 127.0.0.1. It runs as
 * a foreground child process, with its configuration, logs, pid file and temporary directories all
 * under m_dir. start() picks a port; startOnPort() writes the configuration, launches nginx and
 * polls with TCP connects until the port answers. m_port is set once a connect succeeds, and
 * stop() resets it to 0. baseUrl() is built from m_port.
 */
#include "nginxserver.h"

#include "support/machinetime.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

const char kNginx[] = "/usr/sbin/nginx";

// Port 0 makes the kernel pick a free port. The probe closes it again on return, so the port is
// only likely to be free; 0 means none was found.
quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

} // namespace

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::start(const QString &root)
{
    if (!QFile::exists(kNginx)) {
        m_error = QStringLiteral("%1 not found (Debian package nginx-light)").arg(kNginx);
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no directory for the server's configuration");
        return false;
    }
    // Another process may take the port between the probe and nginx's bind: then try another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freePort();
        if (port != 0 && startOnPort(root, port))
            return true;
    }
    return false;
}

bool NginxServer::startOnPort(const QString &root, quint16 port)
{
    const QString d = m_dir.path();
    // "daemon off" and "master_process off" keep nginx as a single child process, so QProcess's
    // state and terminate() reach the server itself. Every path nginx writes lies under d.
    const QByteArray config = QStringLiteral("daemon off;\n"
                                             "master_process off;\n"
                                             "worker_processes 1;\n"
                                             "pid \"%1/nginx.pid\";\n"
                                             "error_log \"%1/error.log\" info;\n"
                                             "events { worker_connections 64; }\n"
                                             "http {\n"
                                             "    access_log \"%1/access.log\";\n"
                                             "    client_body_temp_path \"%1/body\";\n"
                                             "    proxy_temp_path \"%1/proxy\";\n"
                                             "    fastcgi_temp_path \"%1/fastcgi\";\n"
                                             "    uwsgi_temp_path \"%1/uwsgi\";\n"
                                             "    scgi_temp_path \"%1/scgi\";\n"
                                             "    default_type application/octet-stream;\n"
                                             "    server {\n"
                                             "        listen 127.0.0.1:%2;\n"
                                             "        root \"%3\";\n"
                                             "    }\n"
                                             "}\n")
                                  .arg(d)
                                  .arg(port)
                                  .arg(root)
                                  .toUtf8();
    QFile file(d + "/nginx.conf");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config) != config.size()) {
        m_error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    file.close();

    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // -e: the start-up messages go to our log too, not to the system's.
    m_process.start(kNginx, {"-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("nginx did not start: %1").arg(m_process.errorString());
        return false;
    }
    const QDeadlineTimer deadline(10000);
    // Polls until a connection is accepted, nginx exits, or 10 s pass; each connect waits at most
    // 1 s.
    while (!deadline.hasExpired()) {
        // nginx has exited, for example after a failed bind, so its output and error log give the
        // reason.
        if (m_process.state() != QProcess::Running)
            break;
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(1000)) {
            m_port = port;
            return true;
        }
        // A refused connection returns at once; wait for nginx itself rather than spin.
        m_process.waitForFinished(100);
    }
    // The message joins nginx's merged output with its error log.
    QFile log(d + "/error.log");
    m_error = QStringLiteral("nginx did not come up on port %1: %2")
                  .arg(port)
                  .arg(QString::fromUtf8(m_process.readAll() + (log.open(QIODevice::ReadOnly) ? log.readAll() : "")));
    // Ends an nginx that runs but does not answer, so the next attempt in start() begins from a
    // stopped process.
    stop();
    return false;
}

void NginxServer::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate(); // SIGTERM: nginx's fast shutdown
    // Both waits are stretched by load. After SIGKILL, the port is reset whether or not the wait
    // succeeded.
    if (!m_process.waitForFinished(scaledMs(10000))) {
        m_process.kill();
        m_process.waitForFinished(scaledMs(10000));
    }
    m_port = 0;
}

QString NginxServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port);
}

// Empty when the log cannot be read, for example before the first start.
QString NginxServer::accessLog() const
{
    QFile file(m_dir.path() + "/access.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
