// Ends as the program ends, with a port window's session capturing: on
// SIGTERM the loop ends, the session goes (its port given back) and the
// captures get their time, as in main(); or, for "exit", the process calls
// exit(1) from inside the loop when a 0x04 byte comes, as Qt does when the X
// display is lost. Arguments: sigterm|exit, the pty to open as COM1, the text
// log to capture into. Prints "open" once the capture file is open, and the
// tail of what it received after every read.
#include "app/leaving.h"
#include "capture/capturewriter.h"
#include "portwin/portcapture.h"
#include "portwin/portsession.h"
#include "serial/base/worker.h"
#include "serial/ports/portmap.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const bool exitInLoop = qstrcmp(argv[1], "exit") == 0;
    PortMap::setCurrent({{1, QString::fromLocal8Bit(argv[2])}});
    Leaving::catchTerminationSignals();
    auto *session = new PortSession;
    if (!session->OpenPort(1)) {
        std::fprintf(stderr, "%s\n", qPrintable(session->openError().message));
        return 2;
    }
    auto *capture = new PortCapture(session);
    QObject::connect(capture, &PortCapture::opened, [] {
        if (::write(STDOUT_FILENO, "open\n", 5) != 5)
            std::exit(2);
    });
    QObject::connect(capture, &PortCapture::refused,
                     [](const QString &, const QString &why) {
                         std::fprintf(stderr, "%s\n", qPrintable(why));
                         std::exit(2);
                     });
    QObject::connect(session, &PortSession::rxChanged, [session, exitInLoop] {
        const QString &got = session->state().sRxHistory;
        if (exitInLoop && got.endsWith(QLatin1String("<04>")))
            std::exit(1);
        const QByteArray line = got.right(24).toLatin1() + '\n';
        if (::write(STDOUT_FILENO, line.constData(), size_t(line.size())) != line.size())
            std::exit(2);
    });
    capture->start(QString::fromLocal8Bit(argv[3]), CaptureWriter::Format::Log);
    const int status = app.exec();
    delete capture;
    delete session;
    Worker::endAllForExit();
    return status;
}
