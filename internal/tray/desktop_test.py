#!/usr/bin/python3
"""The tray on a desktop: luram-server's tray and serve under Xvfb with a
D-Bus session, seen the way a panel sees them. The test is the session's
StatusNotifierWatcher, takes the item that registers with it, reads its
properties, and reads and clicks its menu through dbusmenu.

Run under xvfb-run and dbus-run-session:
    desktop_test.py <luram-server> <logo-32.png>
"""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SERVER = ""
LOGO = ""

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

# A sanitizer build reports what the toolkit never frees at exit; those
# are the toolkit's, and the program's own leaks are still reported.
LEAKS = """leak:libgtk-3.so
leak:libgdk-3.so
leak:libglib-2.0.so
leak:libgobject-2.0.so
leak:libgio-2.0.so
leak:libfontconfig.so
leak:libpango
leak:libcairo.so
leak:libdbusmenu
leak:libayatana
leak:libX11.so
leak:libgdk_pixbuf
leak:libatk
leak:libharfbuzz
leak:libepoxy
"""

# Generous for a sanitizer build on a loaded machine; a pass takes far less.
START = 60.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def waits_for(waiter, target):
    """Whether process waiter holds a process descriptor of target: the
    tray's wait for an earlier one to end."""
    try:
        fds = os.listdir("/proc/%d/fd" % waiter)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (waiter, fd)) != "anon_inode:[pidfd]":
                continue
            with open("/proc/%d/fdinfo/%s" % (waiter, fd)) as f:
                if "Pid:\t%d\n" % target in f.read():
                    return True
        except OSError:
            continue
    return False


class Watcher:
    """The session's StatusNotifierWatcher: keeps the items that register."""

    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (bus name, object path), in registration order
        # What becomes of the next registrations: "refuse" answers with an
        # error, "hold" never answers (as a busy panel); empty takes them.
        self.next_registrations = []
        self.held = []
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._call, self._get, None)
        self.owned = False
        self.owner = Gio.bus_own_name_on_connection(
            self.bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
            lambda *_: setattr(self, "owned", True), None)
        if not self.wait(lambda: self.owned, 10):
            raise RuntimeError("cannot own the watcher's name")
        self.bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                  "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self._owner_changed)

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem" and self.next_registrations:
            if self.next_registrations.pop(0) == "refuse":
                invocation.return_dbus_error("org.example.Busy", "not now")
            else:
                self.held.append(invocation)
            return
        if method == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            item = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            self.items.append(item)
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [n + p for n, p in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _owner_changed(self, conn, sender, path, iface, signal_name, params):
        name, _, new = params.unpack()
        if not new:
            self.items = [i for i in self.items if i[0] != name]

    def wait(self, pred, timeout):
        """Runs the bus until pred holds; False after timeout seconds."""
        ctx = GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return True
            while ctx.pending():
                ctx.iteration(False)
            if pred():
                return True
            time.sleep(0.02)
        return pred()

    def props(self, item):
        reply = self.bus.call_sync(item[0], item[1], "org.freedesktop.DBus.Properties", "GetAll",
                                   GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None,
                                   Gio.DBusCallFlags.NONE, 5000, None)
        return reply.unpack()[0]

    def layout(self, item):
        """The menu as a list of top-level entries, each a dict of the item's
        properties with its sub-items under "children"."""
        menu = self.props(item)["Menu"]
        reply = self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None)
        _, root = reply.unpack()

        def entry(node):
            ident, props, children = node
            e = dict(props)
            e["id"] = ident
            e["children"] = [entry(c) for c in children]
            return e

        return entry(root)["children"]

    def click(self, item, ident):
        menu = self.props(item)["Menu"]
        try:
            self.bus.call_sync(item[0], menu, "com.canonical.dbusmenu", "Event",
                               GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), None,
                               Gio.DBusCallFlags.NONE, 5000, None)
        except GLib.Error as e:
            # A click that ends the tray may end it before the reply.
            if "NoReply" not in e.message:
                raise


def view(layout):
    """An entry as the user sees it: "-" for a separator, else its label
    with "[ ]"/"[x]" for a check mark, "(off)" when disabled, "(hidden)"
    when not shown, and its sub-items after " > "."""
    out = []
    for e in layout:
        if e.get("type") == "separator":
            out.append("-" if e.get("visible", True) else "- (hidden)")
            continue
        line = e.get("label", "")
        if e.get("toggle-type") == "checkmark":
            line = ("[x] " if e.get("toggle-state") == 1 else "[ ] ") + line
        if not e.get("enabled", True):
            line += " (off)"
        if not e.get("visible", True):
            line += " (hidden)"
        if e["children"]:
            line += " > " + ", ".join(c.get("label", "") for c in e["children"])
        out.append(line)
    return out


STOPPED = [
    "Luram Server is stopped (off)",
    " (hidden) > Stop this recording",
    " (hidden) > Stop this recording",
    " (hidden) > Stop this recording",
    "Manage recordings…",
    "-",
    "Pair a device…",
    "Open the recordings folder",
    "-",
    "[ ] Start automatically with the computer",
    "Start the server",
    "-",
    "Check for updates",
    "Update to  (hidden)",
    "-",
    "Hide this icon",
]


class DesktopTrayTest(unittest.TestCase):
    watcher = None

    @classmethod
    def setUpClass(cls):
        cls.watcher = Watcher()

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="luram-tray-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.runtime = os.path.join(self.tmp, "run")
        os.mkdir(self.runtime, 0o700)
        self.data = os.path.join(self.tmp, "data")
        self.port = free_port()  # nothing listens there: the server is stopped
        leaks = os.path.join(self.tmp, "leaks.supp")
        with open(leaks, "w") as f:
            f.write(LEAKS)
        # Elevation asks pkexec: this one writes down what it was given and
        # declines, as a user who closes the prompt.
        bin_dir = os.path.join(self.tmp, "bin")
        os.mkdir(bin_dir)
        self.elevated = os.path.join(self.tmp, "elevated")
        with open(os.path.join(bin_dir, "pkexec"), "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "%s.tmp"\nmv "%s.tmp" "%s"\nexit 126\n'
                    % (self.elevated, self.elevated, self.elevated))
        os.chmod(os.path.join(bin_dir, "pkexec"), 0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith("LURAM_")}
        env.update({
            "XDG_RUNTIME_DIR": self.runtime,
            "PATH": bin_dir + ":" + env.get("PATH", "/usr/bin:/bin"),
            "LANG": "C",
            "NO_AT_BRIDGE": "1",
            "LSAN_OPTIONS": "suppressions=" + leaks,
            "LURAM_DVR_URL": "off",
            "LURAM_P2P_DISABLE": "1",
            "LURAM_P2P_STUN": "off",
            "LURAM_UPDATE_DISABLE": "1",
        })
        env.pop("LC_ALL", None)
        env.pop("LC_MESSAGES", None)
        self.env = env
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def start(self, args, env=None, exe=None):
        with open(os.path.join(self.tmp, "stderr-%d" % len(self.procs)), "w") as err:
            p = subprocess.Popen([exe or SERVER] + args, env=env or self.env, stdout=subprocess.DEVNULL, stderr=err)
        self.procs.append(p)
        return p

    def tray(self, *extra, env=None, exe=None):
        return self.start(["tray", "--data", self.data, "--port", str(self.port)] + list(extra), env, exe)

    def stderr(self, p):
        with open(os.path.join(self.tmp, "stderr-%d" % self.procs.index(p))) as f:
            return f.read()

    def new_items(self, known):
        return [i for i in self.watcher.items if i not in known]

    def registered(self, p, known):
        """The item that process p registered: one not among known (an
        ended tray's item may still be listed until the bus says it left)."""
        ok = self.watcher.wait(lambda: self.new_items(known) or p.poll() is not None, START)
        self.assertTrue(ok and p.poll() is None, "no item registered: %s" % self.stderr(p))
        return self.new_items(known)[-1]

    def layout_when_exported(self, item):
        """The item's menu, waiting while its menu object is not on the bus
        yet (the item may register before it exports the menu)."""
        got = []

        def read():
            try:
                got[:] = self.watcher.layout(item)
                return True
            except GLib.Error:
                return False

        self.assertTrue(self.watcher.wait(read, START), "the menu is not exported")
        return got

    def wait_view(self, item, pred, what):
        got = []

        def check():
            got[:] = view(self.layout_when_exported(item))
            return pred(got)

        self.assertTrue(self.watcher.wait(check, 30), "%s: %s" % (what, got))
        return got

    def ends(self, p, timeout):
        ok = self.watcher.wait(lambda: p.poll() is not None, timeout)
        self.assertTrue(ok, "still running after %s s" % timeout)
        return p.returncode

    def item_id(self, item, label):
        for e in self.layout_when_exported(item):
            if e.get("label") == label:
                return e["id"]
        self.fail("no item %r" % label)

    def test_tray_shows_the_menu_keeps_one_instance_and_hands_over(self):
        w = self.watcher
        before = list(w.items)
        first = self.tray()
        item = self.registered(first, before)
        self.wait_view(item, lambda v: v == STOPPED, "the stopped view")
        props = self.props_of(item)
        self.assertEqual(props["Title"], "Luram Server — Luram Server is stopped")
        self.assertEqual(props["IconThemePath"], self.runtime)
        with open(os.path.join(self.runtime, props["IconName"] + ".png"), "rb") as f, open(LOGO, "rb") as g:
            self.assertEqual(f.read(), g.read(), "the icon is the 32-pixel logo")

        # The check mark follows the server, not the click; the elevated
        # command gets each argument whole.
        w_id = self.item_id(item, "Start automatically with the computer")
        w.click(item, w_id)
        self.assertTrue(w.wait(lambda: os.path.exists(self.elevated), 20), "pkexec was not asked")
        with open(self.elevated) as f:
            self.assertEqual(f.read().splitlines(), [SERVER, "autostart", "on"])
        self.assertEqual(view(w.layout(item))[9], "[ ] Start automatically with the computer")

        # A second tray of the session ends at once, with status 0.
        second = self.tray()
        self.assertEqual(self.ends(second, START), 0)
        self.assertEqual(self.new_items(before), [item])

        # A tray told to wait for the first shows only once that one ended.
        third = self.tray("--after-pid", str(first.pid))
        self.assertTrue(w.wait(lambda: waits_for(third.pid, first.pid) or third.poll() is not None, START),
                        "the new tray does not wait for the first")
        self.assertIsNone(third.poll())
        self.assertEqual(self.new_items(before + [item]), [], "the waiting tray showed while the first still ran")
        w.click(item, self.item_id(item, "Hide this icon"))
        self.assertEqual(self.ends(first, 20), 0)
        item3 = self.registered(third, before + [item])
        self.assertNotEqual(item3[0], item[0])
        self.wait_view(item3, lambda v: v == STOPPED, "the new tray's view")
        w.click(item3, self.item_id(item3, "Hide this icon"))
        self.assertEqual(self.ends(third, 20), 0)

    def props_of(self, item):
        return self.watcher.props(item)

    def test_a_registration_the_watcher_refused_or_left_unanswered_is_made_again(self):
        w = self.watcher

        def settle():  # a failed case leaves no fate behind for the next test
            w.next_registrations = []
            for invocation in w.held:
                invocation.return_value(None)
            w.held = []

        self.addCleanup(settle)
        for fate in ("refuse", "hold"):
            with self.subTest(fate=fate):
                before = list(w.items)
                w.next_registrations = [fate]
                p = self.tray()
                item = self.registered(p, before)
                self.assertEqual(w.next_registrations, [], "the first registration never came")
                self.wait_view(item, lambda v: v == STOPPED, "the view of the item made again")
                w.click(item, self.item_id(item, "Hide this icon"))
                self.assertEqual(self.ends(p, 20), 0, self.stderr(p))

    def test_without_runtime_dir_a_private_folder_of_the_user_holds_icon_and_lock(self):
        w = self.watcher
        env = dict(self.env)
        del env["XDG_RUNTIME_DIR"]
        env["TMPDIR"] = self.tmp
        folder = os.path.join(self.tmp, "luram-server-%d" % os.getuid())
        before = list(w.items)
        p = self.tray(env=env)
        item = self.registered(p, before)
        self.assertEqual(self.props_of(item)["IconThemePath"], folder)
        self.assertEqual(stat.S_IMODE(os.lstat(folder).st_mode), 0o700)
        self.assertTrue(os.path.exists(os.path.join(folder, "luram-server-tray.lock")))
        w.click(item, self.item_id(item, "Hide this icon"))
        self.assertEqual(self.ends(p, 20), 0)

        # A folder others may enter is not taken: no tray, and no error.
        os.chmod(folder, 0o755)
        refused = self.tray(env=env)
        self.assertEqual(self.ends(refused, START), 0)
        self.assertEqual(self.new_items(before + [item]), [])
        self.assertIn("not a private folder", self.stderr(refused))

    def test_without_a_display_or_the_module_the_tray_ends_at_once(self):
        w = self.watcher
        before = list(w.items)
        env = dict(self.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.assertEqual(self.ends(self.tray(env=env), START), 0)
        # The program alone, without the module beside it.
        alone = os.path.join(os.path.dirname(SERVER), "tray-alone-%d" % os.getpid())
        os.mkdir(alone)
        self.addCleanup(shutil.rmtree, alone, True)
        exe = os.path.join(alone, "luram-server")
        try:
            os.link(SERVER, exe)
        except OSError:
            shutil.copy2(SERVER, exe)
        p = self.tray(exe=exe)
        self.assertEqual(self.ends(p, START), 0)
        self.assertIn("no desktop module", self.stderr(p))
        self.assertEqual(self.new_items(before), [])

    def test_without_a_notification_area_the_tray_says_so_once_and_waits(self):
        # A session of its own where nobody hosts indicators, as Debian's
        # GNOME without its AppIndicator extension.
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True).stdout.split("\n")
        self.addCleanup(os.kill, int(bus[1]), signal.SIGTERM)
        env = dict(self.env)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        p = self.tray(env=env)
        said = "no notification area answers"
        ok = self.watcher.wait(lambda: said in self.stderr(p) or p.poll() is not None, START)
        self.assertTrue(ok and p.poll() is None, "the tray did not say so, or ended: %s" % self.stderr(p))
        time.sleep(1)
        self.assertIsNone(p.poll(), "the tray waits for a notification area")
        self.assertEqual(self.stderr(p).count(said), 1, self.stderr(p))

    def test_serve_shows_its_tray_and_ends_on_ctrl_c(self):
        w = self.watcher
        before = list(w.items)
        env = dict(self.env)
        env["LURAM_NAME"] = "Den"
        env["LURAM_LISTEN_HOST"] = "127.0.0.1"
        p = self.start(["serve", "--data", self.data, "--recordings", os.path.join(self.tmp, "rec"),
                        "--port", str(self.port), "--udp-port", "-1", "--no-discovery"], env)
        item = self.registered(p, before)
        v = self.wait_view(item, lambda v: v[0] == "Den — ready (off)", "the running view")
        self.assertEqual(v[10], "Stop the server")
        # The server's own updater checks; the feed of a test build (the
        # discard port of loopback) does not answer, and only that failure
        # makes the tray try the console command, for this server's data
        # folder and port.
        w.click(item, self.item_id(item, "Check for updates"))
        self.assertTrue(w.wait(lambda: os.path.exists(self.elevated), 20), "pkexec was not asked")
        with open(os.path.join(self.data, "update.json")) as f:
            self.assertTrue(json.load(f).get("error", "").startswith("check: "), "the updater did not check")
        with open(self.elevated) as f:
            self.assertEqual(f.read().splitlines(), [SERVER, "update", "--data", self.data, "--port", str(self.port)])
        p.send_signal(signal.SIGINT)
        self.assertEqual(self.ends(p, 20), 0, self.stderr(p))
        self.assertTrue(w.wait(lambda: item not in w.items, 5), "the item stayed")
        self.assertNotIn("no notification area", self.stderr(p))


if __name__ == "__main__":
    SERVER = os.path.realpath(sys.argv[1])
    LOGO = sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
