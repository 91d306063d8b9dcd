"""Prints, as JSON, what assistive technology reads from a running qarvelo
over AT-SPI: for each accessible object with one of the names given on the
command line, its role, states, description and text; a name with a "*" is
a pattern (fnmatch), answered under the pattern. Runs under the
system's Python, where python3-pyatspi lives; needs DBUS_SESSION_BUS_ADDRESS
of the session the program runs in."""
import fnmatch
import json
import sys

import pyatspi


def main():
    wanted = set(sys.argv[1:])
    patterns = [n for n in wanted if "*" in n]
    found = {}
    desktop = pyatspi.Registry.getDesktop(0)

    def walk(obj, depth):
        if obj is None or depth > 30:
            return
        try:
            name = obj.name
        except Exception:
            return
        key = name if name in wanted else next(
            (p for p in patterns if fnmatch.fnmatchcase(name or "", p)), None)
        if key is not None and key not in found:
            entry = {
                "name": name,
                "role": obj.getRoleName(),
                "states": sorted(pyatspi.stateToString(s) for s in obj.getState().getStates()),
                "description": obj.description,
            }
            try:
                e = obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                entry["extents"] = [e.x, e.y, e.width, e.height]
            except (NotImplementedError, AttributeError):
                entry["extents"] = None
            try:
                text = obj.queryText()
                entry["text"] = text.getText(0, -1)
            except NotImplementedError:
                entry["text"] = None
            found[key] = entry
        for i in range(obj.childCount):
            walk(obj.getChildAtIndex(i), depth + 1)

    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "qarvelo":
            walk(app, 0)
    json.dump(found, sys.stdout)


if __name__ == "__main__":
    main()
