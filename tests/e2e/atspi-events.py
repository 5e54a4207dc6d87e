#!/usr/bin/python3
"""Prints, one JSON object a line, what a screen reader hears from the running
application whose name is the first argument: the control that takes the
keyboard, and the names and descriptions that change, each with the role,
name and description of the object it is about."""
import json
import sys

import pyatspi

WANTED = sys.argv[1]
EVENTS = (
    "object:state-changed:focused",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "window:activate",
)


def text(value):
    return value if isinstance(value, str) else ""


def heard(event):
    try:
        source = event.source
        if source is None or source.getApplication().name != WANTED:
            return
        if event.type.startswith("object:state-changed") and not event.detail1:
            return  # a control losing the keyboard says nothing
        line = {
            "type": event.type,
            "role": source.getRoleName(),
            "name": source.name or "",
            "description": source.description or "",
            "value": text(event.any_data),
        }
    except Exception:  # an object that went away meanwhile
        return
    print(json.dumps(line), flush=True)


pyatspi.Registry.registerEventListener(heard, *EVENTS)
print(json.dumps({"type": "listening"}), flush=True)
pyatspi.Registry.start()
