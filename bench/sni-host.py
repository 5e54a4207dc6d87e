#!/usr/bin/python3
"""A minimal StatusNotifierItem host for measurements: registers the watcher,
fetches every item's IconPixmap whenever the item says NewIcon (as a panel
does), and prints how many icons it fetched per item and how long each fetch
took. Runs until SIGTERM; the summary goes to standard output."""
import signal
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.items = []
        self.fetches = {}
        self.busy = {}
        self.pending = {}
        name = dbus.service.BusName(WATCHER, bus)
        super().__init__(name, "/StatusNotifierWatcher")
        bus.add_signal_receiver(self.on_new_icon, signal_name="NewIcon",
                                dbus_interface=ITEM, sender_keyword="sender",
                                path_keyword="path")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        key = (sender, path)
        self.items.append(key)
        self.fetches[key] = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([], signature="s"),
                "IsStatusNotifierHostRegistered": True,
                "ProtocolVersion": dbus.Int32(0)}

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        # Clients read the properties through introspection data.
        return """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface>
<interface name="org.freedesktop.DBus.Properties">
<method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
</interface></node>"""

    def on_new_icon(self, sender=None, path=None):
        key = (sender, path)
        # A panel fetches the icon once per change; changes that arrive while
        # a fetch runs collapse into one more fetch.
        if self.busy.get(key):
            self.pending[key] = True
            return
        self.fetch(key)

    def fetch(self, key):
        self.busy[key] = True
        start = time.monotonic()
        obj = self.bus.get_object(key[0], key[1])

        def done(value):
            self.fetches.setdefault(key, []).append((start, time.monotonic() - start))
            self.busy[key] = False
            if self.pending.pop(key, False):
                self.fetch(key)

        def failed(error):
            self.busy[key] = False

        obj.Get(ITEM, "IconPixmap", dbus_interface=dbus.PROPERTIES_IFACE,
                reply_handler=done, error_handler=failed)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    loop = GLib.MainLoop()

    def stop(*_):
        loop.quit()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("ready", flush=True)
    loop.run()
    for key, fetches in watcher.fetches.items():
        if not fetches:
            continue
        span = fetches[-1][0] - fetches[0][0]
        durations = sorted(d for _, d in fetches)
        rate = (len(fetches) - 1) / span if span > 0 else 0
        print("item %s: %d icon fetches, %.1f per second while changing, fetch median %.2f ms, max %.2f ms"
              % (key[1], len(fetches), rate, 1000 * durations[len(durations) // 2],
                 1000 * durations[-1]), flush=True)


if __name__ == "__main__":
    sys.exit(main())
