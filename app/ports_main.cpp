// qarvelo-ports: prints which device each COM number stands for, as the
// program will see it (QARVELO_PORTS when set, the machine's serial devices
// otherwise), with the identity a returning device must have to be taken for it.
// Reads the port map only; opens no device.
#include "serial/ports/portmap.h"

#include <cstdio>

int main() {
    const auto &map = PortMap::current();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const DeviceAddress address = PortMap::addressFor(it.key());
        if (address.kind != DeviceAddress::Kind::Tty) {
            std::printf("COM%d %s\n", it.key(), address.text().toLocal8Bit().constData());
            continue;
        }
        const DeviceIdentity id = PortMap::identityFor(it.key());
        std::printf("COM%d %s  (%s %s)\n", it.key(), it.value().toLocal8Bit().constData(),
                    kindName(id.kind).toLocal8Bit().constData(), id.path.toLocal8Bit().constData());
    }
    return 0;
}
