#!/usr/bin/python3
"""A minimal StatusNotifierItem with a two-entry dbusmenu, for looking at how a
tray host treats items: what it reads, which methods a click calls and with
which coordinates, when it shows the icon.

    tray-host-probe.py [--id ID] [--color RRGGBB] [--title TEXT] [--no-menu]
                       [--item-is-menu] [--register-as name|unique|path]
                       [--register-once]

It draws a solid 22x22 square of the given colour (IconPixmap, ARGB32 in
network byte order), registers with org.kde.StatusNotifierWatcher on the
session bus (DBUS_SESSION_BUS_ADDRESS), registers again whenever a watcher
appears (unless --register-once), and prints one line per event on standard
output:

    <unix time> <event> [arguments...]

for instance `1700000000.123 Activate 640 13`, `... register-reply`,
`... Get org.kde.StatusNotifierItem IconPixmap`, `... menu-Event 1 clicked`.
SIGUSR1 swaps the icon for one of the inverse colour (and back) with NewIcon.
SIGTERM or SIGINT end it. Inside a test desktop, for instance:

    NOOKLING_TEST_TRAY=xfce4-panel tests/support/run-in-x-session.sh \
        bash -c 'tests/support/tray-host-probe.py --color 00ff00 & sleep 1;
                 xdotool mousemove 11 12 click 1; sleep 1; kill %1'

It needs Debian's python3-dbus and python3-gi, hence /usr/bin/python3.
"""

import argparse
import os
import signal
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ITEM_IFACE = "org.kde.StatusNotifierItem"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
ITEM_PATH = "/StatusNotifierItem"
MENU_PATH = "/MenuBar"
SIZE = 22


def log(*words):
    print("%.3f %s" % (time.time(), " ".join(str(w) for w in words)), flush=True)


def pixmap(rgb):
    """A solid, opaque SIZE x SIZE square as an (iiay) pixmap."""
    r, g, b = (rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF
    data = bytes([0xFF, r, g, b]) * (SIZE * SIZE)
    return dbus.Struct((dbus.Int32(SIZE), dbus.Int32(SIZE), dbus.ByteArray(data)),
                       signature="iiay")


class Properties(dbus.service.Object):
    """org.freedesktop.DBus.Properties over a dict per interface; each read is logged."""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.props = {}

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        log("Get", interface, name)
        try:
            return self.props[interface][name]
        except KeyError:
            raise dbus.exceptions.DBusException(
                "no property %s.%s" % (interface, name),
                name="org.freedesktop.DBus.Error.UnknownProperty")

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        log("GetAll", interface)
        if interface not in self.props:
            raise dbus.exceptions.DBusException(
                "no interface %s" % interface,
                name="org.freedesktop.DBus.Error.UnknownInterface")
        return dbus.Dictionary(self.props[interface], signature="sv")

    @dbus.service.method(PROPS_IFACE, in_signature="ssv")
    def Set(self, interface, name, value):
        raise dbus.exceptions.DBusException(
            "read-only", name="org.freedesktop.DBus.Error.PropertyReadOnly")

    @dbus.service.signal(PROPS_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Item(Properties):
    def __init__(self, bus, args, menu_path):
        super().__init__(bus, ITEM_PATH)
        icon = pixmap(int(args.color, 16))
        props = {
            "Category": dbus.String("ApplicationStatus"),
            "Id": dbus.String(args.id),
            "Title": dbus.String(args.title),
            "Status": dbus.String("Active"),
            "WindowId": dbus.Int32(0),
            "IconName": dbus.String(""),
            "IconThemePath": dbus.String(""),
            "IconPixmap": dbus.Array([icon], signature="(iiay)"),
            "OverlayIconName": dbus.String(""),
            "OverlayIconPixmap": dbus.Array([], signature="(iiay)"),
            "AttentionIconName": dbus.String(""),
            "AttentionIconPixmap": dbus.Array([], signature="(iiay)"),
            "AttentionMovieName": dbus.String(""),
            "ToolTip": dbus.Struct(("", dbus.Array([icon], signature="(iiay)"),
                                    args.title, "tooltip of " + args.id),
                                   signature="sa(iiay)ss"),
            "ItemIsMenu": dbus.Boolean(args.item_is_menu),
        }
        if menu_path:
            props["Menu"] = dbus.ObjectPath(menu_path)
        self.props[ITEM_IFACE] = props
        self.icons = [icon, pixmap(0xFFFFFF ^ int(args.color, 16))]

    def swap_icon(self):
        """Shows the other colour (the inverse of --color) and emits NewIcon."""
        self.icons.reverse()
        self.props[ITEM_IFACE]["IconPixmap"] = dbus.Array([self.icons[0]], signature="(iiay)")
        log("NewIcon")
        self.NewIcon()
        return True

    @dbus.service.method(ITEM_IFACE, in_signature="ii")
    def Activate(self, x, y):
        log("Activate", x, y)

    @dbus.service.method(ITEM_IFACE, in_signature="ii")
    def SecondaryActivate(self, x, y):
        log("SecondaryActivate", x, y)

    @dbus.service.method(ITEM_IFACE, in_signature="ii")
    def ContextMenu(self, x, y):
        log("ContextMenu", x, y)

    @dbus.service.method(ITEM_IFACE, in_signature="is")
    def Scroll(self, delta, orientation):
        log("Scroll", delta, orientation)

    @dbus.service.method(ITEM_IFACE, in_signature="s")
    def ProvideXdgActivationToken(self, token):
        log("ProvideXdgActivationToken", token)

    @dbus.service.signal(ITEM_IFACE, signature="")
    def NewIcon(self):
        pass

    @dbus.service.signal(ITEM_IFACE, signature="")
    def NewTitle(self):
        pass

    @dbus.service.signal(ITEM_IFACE, signature="")
    def NewToolTip(self):
        pass

    @dbus.service.signal(ITEM_IFACE, signature="s")
    def NewStatus(self, status):
        pass


def menu_node(node_id, props, children=()):
    return dbus.Struct((dbus.Int32(node_id), dbus.Dictionary(props, signature="sv"),
                        dbus.Array(children, signature="v")), signature="ia{sv}av")


class Menu(Properties):
    """com.canonical.dbusmenu with a root (0) and two entries: 1 "First", 2 "Second"."""

    ENTRIES = {1: "First entry", 2: "Second entry"}

    def __init__(self, bus):
        super().__init__(bus, MENU_PATH)
        self.props[MENU_IFACE] = {
            "Version": dbus.UInt32(3),
            "TextDirection": dbus.String("ltr"),
            "Status": dbus.String("normal"),
            "IconThemePath": dbus.Array([], signature="s"),
        }

    def entry(self, node_id):
        if node_id == 0:
            return menu_node(0, {"children-display": dbus.String("submenu")},
                             [self.entry(i) for i in sorted(self.ENTRIES)])
        return menu_node(node_id, {"label": dbus.String(self.ENTRIES[node_id]),
                                   "enabled": dbus.Boolean(True),
                                   "visible": dbus.Boolean(True)})

    @dbus.service.method(MENU_IFACE, in_signature="iias", out_signature="u(ia{sv}av)")
    def GetLayout(self, parent, depth, names):
        log("menu-GetLayout", parent, depth, ",".join(names) or "-")
        return dbus.UInt32(1), self.entry(parent if parent in self.ENTRIES else 0)

    @dbus.service.method(MENU_IFACE, in_signature="aias", out_signature="a(ia{sv})")
    def GetGroupProperties(self, ids, names):
        log("menu-GetGroupProperties", ",".join(str(i) for i in ids) or "-")
        nodes = [self.entry(i) for i in (ids or [0, *self.ENTRIES]) if i == 0 or i in self.ENTRIES]
        return dbus.Array([dbus.Struct((n[0], n[1]), signature="ia{sv}") for n in nodes],
                          signature="(ia{sv})")

    @dbus.service.method(MENU_IFACE, in_signature="is", out_signature="v")
    def GetProperty(self, node_id, name):
        log("menu-GetProperty", node_id, name)
        return self.entry(node_id)[1].get(name, dbus.String(""))

    @dbus.service.method(MENU_IFACE, in_signature="isvu")
    def Event(self, node_id, event, data, timestamp):
        log("menu-Event", node_id, event, timestamp)

    @dbus.service.method(MENU_IFACE, in_signature="a(isvu)", out_signature="ai")
    def EventGroup(self, events):
        for node_id, event, _data, timestamp in events:
            log("menu-Event", node_id, event, timestamp)
        return dbus.Array([], signature="i")

    @dbus.service.method(MENU_IFACE, in_signature="i", out_signature="b")
    def AboutToShow(self, node_id):
        log("menu-AboutToShow", node_id)
        return False

    @dbus.service.method(MENU_IFACE, in_signature="ai", out_signature="aiai")
    def AboutToShowGroup(self, ids):
        log("menu-AboutToShowGroup", ",".join(str(i) for i in ids))
        return dbus.Array([], signature="i"), dbus.Array([], signature="i")

    @dbus.service.signal(MENU_IFACE, signature="a(ia{sv})a(ias)")
    def ItemsPropertiesUpdated(self, updated, removed):
        pass

    @dbus.service.signal(MENU_IFACE, signature="ui")
    def LayoutUpdated(self, revision, parent):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--id", default="probe")
    parser.add_argument("--color", default="ff0000", help="RRGGBB")
    parser.add_argument("--title", default=None)
    parser.add_argument("--no-menu", action="store_true", help="no Menu property")
    parser.add_argument("--item-is-menu", action="store_true")
    parser.add_argument("--register-as", choices=("name", "unique", "path"), default="name",
                        help="what RegisterStatusNotifierItem gets: a well-known name of "
                             "the item's own (default), its unique name, or the object path")
    parser.add_argument("--register-once", action="store_true",
                        help="do not register again when a new watcher appears")
    args = parser.parse_args()
    args.title = args.title or args.id

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)

    well_known = "org.kde.StatusNotifierItem-%d-1" % os.getpid()
    if args.register_as == "name":
        keep_name = dbus.service.BusName(well_known, bus)  # noqa: F841 (held while running)
        service = well_known
    elif args.register_as == "unique":
        service = bus.get_unique_name()
    else:
        service = ITEM_PATH
    objects = [Item(bus, args, None if args.no_menu else MENU_PATH)]
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, objects[0].swap_icon)
    if not args.no_menu:
        objects.append(Menu(bus))
    log("started", "service=" + service, "unique=" + bus.get_unique_name())

    def register():
        log("register", service)
        watcher = bus.get_object(WATCHER_NAME, WATCHER_PATH, introspect=False)
        watcher.RegisterStatusNotifierItem(
            service, dbus_interface=WATCHER_IFACE,
            reply_handler=lambda: log("register-reply"),
            error_handler=lambda e: log("register-error", e.get_dbus_name()))

    def owner_changed(name, old, new):
        if name != WATCHER_NAME:
            return
        log("watcher", "gone" if not new else "owned-by " + new)
        if new and not args.register_once:
            register()

    bus.add_signal_receiver(owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                            "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            arg0=WATCHER_NAME)
    if bus.name_has_owner(WATCHER_NAME):
        register()
    else:
        log("watcher", "absent")
    loop.run()
    log("exit")


if __name__ == "__main__":
    sys.exit(main())
