/*
 * Builds the device for an address according to its kind: tty, loopback or network. Tty paths go
 * to a test maker instead when one is registered and the path starts with its prefix. An address
 * of kind None gives a NoSuchPort error.
 */
#include "serial/devicefactory.h"

#include "serial/device/loopbackdevice.h"
#include "serial/device/ttydevice.h"
#include "serial/rfc2217/rfc2217device.h"

namespace DeviceFactory {

namespace {

struct TestMaker {
    QString prefix;
    Maker make;
};

TestMaker &testMaker() {
    // One maker for the whole process, built on first use.
    static TestMaker m;
    return m;
}

} // namespace

void setTestMaker(const QString &prefix, Maker maker) {
    // Clearing the maker also clears the prefix. A maker with an empty prefix takes every tty
    // path, since any path starts with "".
    testMaker() = TestMaker{maker ? prefix : QString(), std::move(maker)};
}

} // namespace DeviceFactory

Outcome<std::unique_ptr<SerialDevice>> makeDevice(const DeviceAddress &address,
                                                  SerialDeviceSink *sink, QObject *parent) {
    using namespace DeviceFactory;
    switch (address.kind) {
    case DeviceAddress::Kind::Tty:
        // With prefix "/dev/test", "/dev/test0" goes to the maker and "/dev/ttyS0" does not.
        if (const TestMaker &t = testMaker(); t.make && address.path.startsWith(t.prefix))
            return t.make(address, sink, parent);
        return std::make_unique<TtyDevice>(address.path, sink, parent);
    case DeviceAddress::Kind::Loopback:
        return std::make_unique<LoopbackDevice>(address.loopbackPort, sink, parent);
    case DeviceAddress::Kind::Network:
        return std::make_unique<Rfc2217Device>(address.network, sink, parent);
    case DeviceAddress::Kind::None:
        break;
    }
    return makeError(SerialErrorKind::NoSuchPort, address.text(),
                     QStringLiteral("no device given"));
}
