#include "app/commandline.h"
#include "app/runmain.h"
#include "serial/base/printable.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <dlfcn.h>
#include <unistd.h>

// The program's entry links Qt Core (and Network) only: --help, mistakes and
// an unattended run (--run) never load the GUI's libraries, which would take
// most of a run's start. The windows live in a module of their own
// (qarvelo-window.so), loaded here when they are wanted.
namespace {

// Beside this program (the build tree), else in its library folder (installed).
QString windowModule() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const QString dir =
        n > 0 ? QFileInfo(QFile::decodeName(QByteArray(self, n))).absolutePath() : QString();
    const QStringList places = {
        dir + QStringLiteral("/qarvelo-window.so"),
        dir + QStringLiteral("/../" QARVELO_LIBDIR "/qarvelo/qarvelo-window.so")};
    for (const QString &p : places)
        if (QFileInfo::exists(p))
            return QFileInfo(p).canonicalFilePath();
    return QString();
}

} // namespace

int main(int argc, char *argv[]) {
    // The command line is read before there is any window, or even a display:
    // --help and every mistake are answered on the terminal.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QFile::decodeName(argv[i]);
    const CommandLine::Request request = CommandLine::parse(arguments);
    if (request.action != CommandLine::Action::Run) {
        std::fputs(Printable::forTerminal(request.output).constData(),
                   request.action == CommandLine::Action::Error ? stderr : stdout);
        return request.exitCode();
    }
    // No window: a QCoreApplication only, so no display or platform plugin is needed.
    if (request.unattended())
        return RunMain::exec(argc, argv, request);

    const QString module = windowModule();
    void *handle = module.isEmpty()
                       ? nullptr
                       : ::dlopen(QFile::encodeName(module).constData(), RTLD_NOW | RTLD_LOCAL);
    using WindowMain = int (*)(int, char **);
    const auto windowMain =
        handle ? reinterpret_cast<WindowMain>(::dlsym(handle, "qarvelo_window_main")) : nullptr;
    if (!windowMain) {
        const char *why = handle ? "it has no entry" : module.isEmpty() ? "not found" : ::dlerror();
        std::fprintf(stderr,
                     "qarvelo: the windows' module qarvelo-window.so cannot be loaded: %s\n",
                     why ? why : "unknown");
        return 1;
    }
    return windowMain(argc, argv);
}
