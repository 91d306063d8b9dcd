"""Prints, as JSON, the text of every accessible object with the given name
(default "Receive") in a running qarvelo, keyed by the COM name of the window
it sits in. Runs under the system's Python (python3-pyatspi); needs
DBUS_SESSION_BUS_ADDRESS of the program's session."""
import json
import re
import sys

import pyatspi


def main():
    wanted = sys.argv[1] if len(sys.argv) > 1 else "Receive"
    found = {}
    desktop = pyatspi.Registry.getDesktop(0)

    def walk(obj, depth, window):
        if obj is None or depth > 30:
            return
        try:
            name = obj.name or ""
        except Exception:
            return
        m = re.match(r"(COM\d+)\b", name)
        if m:
            window = m.group(1)
        if name == wanted:
            text = obj.queryText()
            found[window or "?"] = text.getText(0, -1)
        for i in range(obj.childCount):
            walk(obj.getChildAtIndex(i), depth + 1, window)

    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "qarvelo":
            walk(app, 0, None)
    json.dump(found, sys.stdout)


if __name__ == "__main__":
    main()
