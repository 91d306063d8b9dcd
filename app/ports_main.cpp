// qarvelo-ports: prints which device each COM number stands for, as the
// program will see it, with the identity a returning device must have to be
// taken for it and where the entry came from (QARVELO_PORTS, the port map
// file with its line and description, or the machine's own devices).
// Reads the port map only; opens no device.
#include "serial/ports/portmap.h"
#include "version.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

namespace {

QString originText(const PortMap::Entry &e) {
    if (e.origin != PortMap::Origin::File)
        return PortMap::originName(e.origin);
    QString text = QStringLiteral("file ") + e.where;
    if (!e.description.isEmpty())
        text += QStringLiteral("  # ") + e.description;
    return text;
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication::setApplicationName(QStringLiteral("qarvelo-ports"));
    QCoreApplication::setApplicationVersion(QLatin1String(Version::kVersion));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Prints which device each COM number of Kelvo Qarvelo stands for and "
                       "where that came from. Opens no device."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays help on commandline options."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Displays version information."));
    parser.addOption(help);
    parser.addOption(version);
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(args) || !parser.positionalArguments().isEmpty()) {
        const QString why = parser.errorText().isEmpty() ? QStringLiteral("takes no arguments")
                                                         : parser.errorText();
        std::fprintf(stderr, "qarvelo-ports: %s\nTry 'qarvelo-ports --help'.\n",
                     why.toLocal8Bit().constData());
        return 2;
    }
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        text.replace(QStringLiteral("<executable_name>"), QStringLiteral("qarvelo-ports"));
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("qarvelo-ports %s\n", Version::kVersion);
        return 0;
    }

    const QMap<int, PortMap::Entry> entries = PortMap::entries();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const DeviceAddress address = PortMap::addressFor(it.key());
        QString line = QStringLiteral("COM%1 %2").arg(QString::number(it.key()), it.value().device);
        if (address.kind == DeviceAddress::Kind::Tty) {
            const DeviceIdentity id = PortMap::identityFor(it.key());
            line += QStringLiteral("  (%1 %2)").arg(kindName(id.kind), id.path);
        }
        line += QStringLiteral("  ") + originText(it.value());
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    return 0;
}
