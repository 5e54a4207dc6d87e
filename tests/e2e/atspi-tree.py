#!/usr/bin/python3
"""Prints, as one JSON array, what the accessibility bus shows of the running
application whose name is the first argument: each showing object with its
role, name, description and the states a reader goes by."""
import json
import sys

import pyatspi


def describe(node):
    states = node.getState()
    return {
        "role": node.getRoleName(),
        "name": node.name or "",
        "description": node.description or "",
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
        "focused": states.contains(pyatspi.STATE_FOCUSED),
        "enabled": states.contains(pyatspi.STATE_ENABLED),
    }


def walk(node, depth, found):
    if node is None or depth > 40:
        return
    try:
        entry = describe(node)
        count = node.childCount
    except Exception:  # an object that went away meanwhile
        return
    if not entry["showing"] and depth > 0:
        return
    found.append(entry)
    for index in range(count):
        try:
            child = node.getChildAtIndex(index)
        except Exception:
            continue
        walk(child, depth + 1, found)


def main():
    wanted = sys.argv[1]
    desktop = pyatspi.Registry.getDesktop(0)
    found = []
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is not None and application.name == wanted:
            walk(application, 0, found)
    json.dump(found, sys.stdout)


main()
