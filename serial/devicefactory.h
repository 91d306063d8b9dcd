#pragma once

#include "serial/base/outcome.h"
#include "serial/ports/deviceaddress.h"

#include <functional>
#include <memory>

class QObject;
class SerialDevice;
class SerialDeviceSink;

// Builds the device behind an address, closed. A new kind of port is a new device
// file plus a case here; nothing else in the component names a device class.
// Fails when no device can serve the address.
Outcome<std::unique_ptr<SerialDevice>> makeDevice(const DeviceAddress &address,
                                                  SerialDeviceSink *sink, QObject *parent);

namespace DeviceFactory {
// Tests put their own device behind tty paths that start with prefix; an empty
// maker removes it.
using Maker = std::function<std::unique_ptr<SerialDevice>(const DeviceAddress &, SerialDeviceSink *,
                                                          QObject *)>;
void setTestMaker(const QString &prefix, Maker maker);

} // namespace DeviceFactory
