#!/usr/bin/python3
"""A desktop portal whose screen-cast dialog the person always cancels, for
end-to-end runs on an X display: it offers screens and windows, answers
CreateSession and SelectSources, and answers Start with response 1
(cancelled), as the desktop's does when its chooser is closed.

Every call goes as one JSON line to the record file. SIGTERM ends it.

Usage: portal_peer.py <record file>
"""
import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SCREEN_CAST = "org.freedesktop.portal.ScreenCast"
REQUEST = "org.freedesktop.portal.Request"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, bus, path, recorder):
        super().__init__(bus, path)
        self.recorder = recorder

    @dbus.service.method("org.freedesktop.portal.Session", in_signature="", out_signature="")
    def Close(self):
        self.recorder(event="close")
        self.remove_from_connection()


class Portal(dbus.service.Object):
    def __init__(self, bus, recorder):
        super().__init__(bus, PATH)
        self.bus = bus
        self.recorder = recorder

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != SCREEN_CAST:
            raise dbus.exceptions.DBusException("no such interface",
                                                name="org.freedesktop.DBus.Error.UnknownInterface")
        return {"AvailableSourceTypes": dbus.UInt32(3), "AvailableCursorModes": dbus.UInt32(3),
                "version": dbus.UInt32(4)}

    def answer(self, sender, options, code, results):
        token = str(options["handle_token"])
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        request = Request(self.bus, path)
        # After the method's reply, as the desktop's portal does.
        GLib.idle_add(lambda: (request.Response(dbus.UInt32(code), results), request.remove_from_connection(),
                               False)[-1])
        return dbus.ObjectPath(path)

    @dbus.service.method(SCREEN_CAST, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), str(options["session_handle_token"]))
        Session(self.bus, session, self.recorder)
        self.recorder(event="CreateSession")
        return self.answer(sender, options, 0, {"session_handle": session})

    @dbus.service.method(SCREEN_CAST, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectSources(self, session, options, sender=None):
        self.recorder(event="SelectSources", types=int(options.get("types", 0)))
        return self.answer(sender, options, 0, {})

    @dbus.service.method(SCREEN_CAST, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session, parent, options, sender=None):
        self.recorder(event="Start")
        return self.answer(sender, options, 1, {})


def main():
    record = sys.argv[1]

    def recorder(**event):
        with open(record, "a", encoding="utf-8") as f:
            f.write(json.dumps(event, separators=(",", ":")) + "\n")

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, recorder)
    name = dbus.service.BusName(NAME, bus)
    loop = GLib.MainLoop()
    signal.signal(signal.SIGTERM, lambda *_: loop.quit())
    recorder(event="ready")
    loop.run()
    del portal, name


if __name__ == "__main__":
    main()
