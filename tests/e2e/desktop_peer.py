#!/usr/bin/python3
"""The desktop's side of the session bus for end-to-end runs: a notification
server that records every Notify call, and a StatusNotifierWatcher with a
host, so that the program finds a tray.

Every event goes as one JSON line to the record file. Driven by signals:
SIGUSR1 clicks the newest notification (ActionInvoked "default"), SIGUSR2
picks "Quit Tessaron", SIGHUP "Start Tessaron when you sign in" and SIGWINCH
"Check for updates…" in the menu of the newest tray item. SIGTERM ends it.

Usage: desktop_peer.py <record file>
"""
import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NOTIFY_NAME = "org.freedesktop.Notifications"
NOTIFY_PATH = "/org/freedesktop/Notifications"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


class Recorder:
    def __init__(self, path):
        self.path = path

    def write(self, **event):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps(event, separators=(",", ":")) + "\n")


class Notifications(dbus.service.Object):
    def __init__(self, bus, recorder):
        super().__init__(bus, NOTIFY_PATH)
        self.recorder = recorder
        self.last_id = 0

    @dbus.service.method(NOTIFY_NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"]

    @dbus.service.method(NOTIFY_NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("recorder", "tessaron-e2e", "1", "1.2")

    @dbus.service.method(NOTIFY_NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        self.last_id += 1
        self.recorder.write(event="notify", id=self.last_id, app=str(app_name), summary=str(summary),
                            body=str(body), actions=[str(a) for a in actions])
        return self.last_id

    @dbus.service.method(NOTIFY_NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NOTIFY_NAME, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(NOTIFY_NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    def click_newest(self):
        if self.last_id:
            self.recorder.write(event="click", id=self.last_id)
            self.ActionInvoked(self.last_id, "default")


class Watcher(dbus.service.Object):
    def __init__(self, bus, recorder):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.recorder = recorder
        self.items = []

    @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name or its object path (then the bus name
        # is the caller's).
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append((str(name), str(path)))
        self.recorder.write(event="tray-registered", service=str(service))
        self.StatusNotifierItemRegistered(service)

    @dbus.service.method(WATCHER_NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER_NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    # QtDBus reads properties through the introspection data, which
    # dbus-python writes without them.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s",
                         path_keyword="object_path", connection_keyword="connection")
    def Introspect(self, object_path, connection):
        xml = dbus.service.Object.Introspect(self, object_path, connection)
        props = ('<property name="RegisteredStatusNotifierItems" type="as" access="read"/>'
                 '<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>'
                 '<property name="ProtocolVersion" type="i" access="read"/>')
        marker = '<interface name="%s">' % WATCHER_NAME
        return xml.replace(marker, marker + props, 1)

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n for n, _ in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.properties()[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    def pick_from_menu(self, label):
        if not self.items:
            self.recorder.write(event="menu-error", error="no tray item registered")
            return
        name, path = self.items[-1]
        try:
            item = self.bus.get_object(name, path)
            menu_path = item.Get(ITEM_IFACE, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
            menu = dbus.Interface(self.bus.get_object(name, menu_path), MENU_IFACE)
            _, layout = menu.GetLayout(0, -1, ["label"])
            found = find_label(layout, label)
            if found is None:
                self.recorder.write(event="menu-error", error="no item " + label, labels=labels(layout))
                return
            menu.Event(found, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            self.recorder.write(event="menu-clicked", label=label)
        except dbus.DBusException as e:
            self.recorder.write(event="menu-error", error=str(e))


def find_label(node, label):
    node_id, props, children = node
    if str(props.get("label", "")).replace("_", "").replace("&", "") == label:
        return int(node_id)
    for child in children:
        found = find_label(child, label)
        if found is not None:
            return found
    return None


def labels(node):
    out = [str(node[1].get("label", ""))]
    for child in node[2]:
        out += labels(child)
    return out


def main():
    recorder = Recorder(sys.argv[1])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    notifications = Notifications(bus, recorder)
    watcher = Watcher(bus, recorder)
    names = [dbus.service.BusName(NOTIFY_NAME, bus), dbus.service.BusName(WATCHER_NAME, bus)]
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: notifications.click_newest() or True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2,
                         lambda: watcher.pick_from_menu("Quit Tessaron") or True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGHUP,
                         lambda: watcher.pick_from_menu("Start Tessaron when you sign in") or True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGWINCH,
                         lambda: watcher.pick_from_menu("Check for updates\u2026") or True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
    recorder.write(event="ready", names=[str(n.get_name()) for n in names])
    loop.run()


if __name__ == "__main__":
    main()
