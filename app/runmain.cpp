#include "app/runmain.h"

#include "app/leaving.h"
#include "app/opendiagnosis.h"
#include "run/unattendedrun.h"
#include "serial/base/worker.h"
#include "version.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace RunMain {

int exec(int argc, char *argv[], const CommandLine::Request &request) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QLatin1String(Version::kCompany));
    QCoreApplication::setApplicationName(QLatin1String(Version::kInternalName));
    QCoreApplication::setApplicationVersion(QLatin1String(Version::kVersion));
    // A reader of standard output that goes away (`| head`) must not end the
    // run before the port is given back.
    std::signal(SIGPIPE, SIG_IGN);
    Leaving::catchTerminationSignals();

    UnattendedRun::Options o;
    o.script = request.run;
    o.port = request.ports.value(0);
    o.settings = request.settings;
    o.settingsGiven = request.settingsGiven;
    o.echo = request.echo;
    o.log = request.log;
    o.timeoutMs = request.timeoutMs;
    o.describeOpenFailure = [](const QString &entry, const SerialError &err) {
        return describeOpenFailure(entry, err);
    };
    auto *run = new UnattendedRun(o, stdout, stderr);
    run->start([](int code) { QCoreApplication::exit(code); });
    const int status = app.exec();
    delete run;              // the script, then the capture's and echo's lines, then the port
    Worker::endAllForExit(); // the capture's writer finishes its file
    std::fflush(stdout);
    return status;
}

} // namespace RunMain
