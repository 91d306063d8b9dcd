#pragma once

#include <QString>

// What a COM number stands for when its device comes and goes: a USB adapter
// may come back as ttyUSB1 after being ttyUSB0, so the name in /dev is not the
// device. Identity is decided once, when the port map is made.
//
// Rules, first that applies:
// - a path under <dev>/serial/by-id or by-path is its own identity;
// - a symlink the user mapped is its own identity (the user chose that name);
// - a device node with a by-id link (adapter with a serial number) is known by
//   that link, else by its by-path link (the USB port it sits in);
// - anything else (a pty, a built-in UART) by its path.
struct DeviceIdentity {
    enum class Kind { ById, ByPath, Path };
    Kind kind = Kind::Path;
    QString path; // what to open and to wait for

    friend bool operator==(const DeviceIdentity &, const DeviceIdentity &) = default;
};

// devRoot is "/dev" except in tests, which pass a fake tree.
DeviceIdentity identityOf(const QString &mappedPath,
                          const QString &devRoot = QStringLiteral("/dev"));

// "by-id", "by-path" or "path", for listings.
QString kindName(DeviceIdentity::Kind kind);
