#!/usr/bin/python3
"""norvan-desktop's real window under Xvfb with a session bus, driven through WebKit's
WebDriver: the window's title, size and limits, hide on close, a second launch handing over a
sign-in link, every bound method called through window.go.main.App against a stand-in daemon,
every event received (the tray's through a StatusNotifierWatcher and its menu), and
screenshots of the page and of the window saved as artifacts.

Run inside `xvfb-run -a dbus-run-session -- /usr/bin/python3 desktop_window_test.py --binary
<norvan-desktop> --artifacts <dir>` (CTest does)."""
import argparse
import hashlib
import http.server
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from gi.repository import Gio, GLib
from selenium.common.exceptions import WebDriverException
from Xlib import X, display, protocol

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_driver  # noqa: E402
from fake_daemon import FakeDaemon  # noqa: E402

TITLE = "Norvan 零信任客户端"
EVENTS = ["event:daemon-status-updated", "event:auth-expired", "event:auth-callback",
          "event:switch-preferences-tab", "event:trigger-quick-connect"]
ARGS = None


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Web(http.server.BaseHTTPRequestHandler):
    """The control server's web API as HttpRequest sees it: one JSON route."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = json.dumps({"path": self.path, "agent": self.headers.get("User-Agent")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class X11Window:
    """The program's top-level window as the X server sees it."""

    def __init__(self, title):
        self.display = display.Display()
        self.title = title
        self.id = wait_for(lambda: self._find(title), what=f"window {title!r}")

    def _find(self, title):
        out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "(.*)":', line)
            if m and m.group(2) == title:
                return int(m.group(1), 16)
        return None

    def owner(self):
        """The process id of the program whose window has the title now, or None."""
        window = self._find(self.title)
        if window is None:
            return None
        out = subprocess.run(["xprop", "-id", hex(window), "_NET_WM_PID"], capture_output=True, text=True).stdout
        m = re.search(r"= (\d+)", out)
        return int(m.group(1)) if m else None

    def info(self):
        return subprocess.run(["xwininfo", "-id", hex(self.id)], capture_output=True, text=True).stdout

    def mapped(self):
        return "IsViewable" in self.info()

    def size(self):
        info = self.info()
        return (int(re.search(r"Width: (\d+)", info).group(1)), int(re.search(r"Height: (\d+)", info).group(1)))

    def size_hints(self):
        return subprocess.run(["xprop", "-id", hex(self.id), "WM_NORMAL_HINTS"], capture_output=True, text=True).stdout

    def close(self):
        """What a window manager does when the user clicks the close button."""
        window = self.display.create_resource_object("window", self.id)
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.display.flush()

    def screenshot(self, path):
        subprocess.run(["import", "-window", hex(self.id), path], check=True)


class DesktopWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="norvan-ui-")
        home = os.path.join(cls.tmp, "home")
        apps = os.path.join(home, ".local/share/applications")
        os.makedirs(apps)
        os.makedirs(os.path.join(home, ".config"))
        # The desktop's default web handler for this user: a recorder of opened links.
        cls.opened = os.path.join(cls.tmp, "opened.txt")
        recorder = os.path.join(cls.tmp, "recorder.sh")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> {cls.opened}\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "url-recorder.desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Recorder\nExec={recorder} %u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        with open(os.path.join(home, ".config/mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=url-recorder.desktop\n"
                    "x-scheme-handler/http=url-recorder.desktop\n")
        cls.socket = os.path.join(cls.tmp, "daemon.sock")
        os.environ.update({
            "HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"), "SOCKET_PATH": cls.socket,
            # Should the program try to start a daemon, it stays inside this test.
            "PROGRAMDATA": os.path.join(cls.tmp, "programdata"), "NORVAN_SERVICE_MANAGER": "supervisor",
        })
        cls.daemon = FakeDaemon(cls.socket).start()
        cls.web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Web)
        threading.Thread(target=cls.web.serve_forever, daemon=True).start()
        cls.watcher = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "sni_watcher.py")],
                                       stdout=subprocess.PIPE, text=True)
        assert cls.watcher.stdout.readline().strip() == "ready"

        cls.driver = desktop_driver.start(ARGS.binary)
        wait_for(lambda: cls.driver.execute_script("return !!(window.go && window.go.main && window.runtime)"),
                 what="the bridge")
        # Every event the page receives, in order.
        cls.driver.execute_script("""
            window.__seen = [];
            for (const name of arguments[0]) {
              window.runtime.EventsOn(name, (p) => window.__seen.push([name, p === undefined ? null : p]));
            }""", EVENTS)
        cls.window = X11Window(TITLE)
        os.makedirs(ARGS.artifacts, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.quit()
        except Exception:  # the program has quit already, taking the session with it
            pass
        finally:
            cls.watcher.kill()
            cls.watcher.wait()
            cls.web.shutdown()
            cls.daemon.stop()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def call(self, method, *args):
        return desktop_driver.call(self.driver, method, *args)

    def events(self, name):
        return [p for n, p in self.driver.execute_script("return window.__seen") if n == name]

    def wait_event(self, name, predicate=lambda p: True, timeout=10):
        return wait_for(lambda: [p for p in self.events(name) if predicate(p)], timeout, name)[-1]

    def test_1_window_title_size_and_limits(self):
        self.assertEqual(self.window.size(), (800, 540))
        hints = self.window.size_hints()
        self.assertIn("program specified minimum size: 760 by 500", hints)
        self.assertIn("program specified maximum size: 960 by 660", hints)
        name = subprocess.run(["xprop", "-id", hex(self.window.id), "_NET_WM_NAME"], capture_output=True,
                              text=True).stdout
        self.assertIn(TITLE, name)

    def test_1_norvan_links_open_the_program(self):
        # Registered for this user at start-up, next to the handlers that were there.
        handler = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/norvan"], capture_output=True,
                                 text=True).stdout.strip()
        self.assertEqual(handler, "norvan-desktop.desktop")
        with open(os.path.join(os.environ["XDG_DATA_HOME"], "applications", handler)) as f:
            self.assertIn(f'Exec="{os.path.realpath(ARGS.binary)}" %u\n', f.read())
        with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list")) as f:
            self.assertIn("x-scheme-handler/https=url-recorder.desktop", f.read())

    def test_2_status_events_and_every_bound_method(self):
        update = self.wait_event("event:daemon-status-updated", lambda p: p["online"])
        self.assertEqual(update["socketPath"], self.socket)
        self.assertEqual(update["status"], self.daemon.status)

        expect = [
            (("GetStatus",), self.daemon.status),
            (("EnsureDaemon",), {"success": True, "message": "安全核心服务已在运行中"}),
            (("StartTunnel", {"endpoint": "https://gw.example", "id": "c1", "userToken": "  tok  "}),
             {"status": "connecting"}),
            (("StopTunnel",), {"status": "disconnected"}),
            (("UpdateMetadata", {"hostname": "h"}, None), {"status": "ok"}),
            (("UpdateUserToken", "tok"), {"status": "ok"}),
            (("GetDiagnostics",), {"checks": [{"name": "daemon", "ok": True}]}),
            (("GetRoutingRules",), {"rules": []}),
            (("GetLogs",), [{"level": "INFO", "message": "hello"}]),
            (("ClearLogs",), True),
            (("ExportLogs",), True),
            (("GetAutoLaunch",), False),
            (("SetAutoLaunch", True), True),
            (("OpenExternal", "https://example.com/help"), True),
            (("FocusWindow",), True),
            (("HandleAuthDeepLink", "norvan://auth-callback?code=page"), None),
            (("GetPendingAuthCallback",), "norvan://auth-callback?code=page"),
            (("SetWindowVisible", True), None),
            (("OpenPreferences", "network"), None),
        ]
        for (method, *args), want in expect:
            self.assertEqual(self.call(method, *args), (True, want), method)
        self.assertEqual(self.call("GetPendingAuthCallback"), (True, ""))
        connect = json.loads(self.daemon.seen("POST", "/connect")[-1][2])
        self.assertEqual(connect["secret"], "tok")
        self.assertEqual(len(connect["fingerprint"]), 10)

        with open("/etc/machine-id") as f:
            machine_id = f.read().strip()
        ok_info, info = self.call("GetDeviceInfo")
        self.assertTrue(ok_info)
        self.assertEqual(info["osName"], "linux")
        self.assertEqual(info["appVersion"], "1.5.2")
        self.assertEqual(info["deviceFingerprint"], hashlib.sha256(f"linux|{machine_id}".encode()).hexdigest())

        url = f"http://127.0.0.1:{self.web.server_address[1]}/api/branding"
        self.assertEqual(self.call("HttpRequest", {"url": url}),
                         (True, {"status": 200, "statusText": "200 OK",
                                 "data": {"path": "/api/branding", "agent": "norvan-desktop/1.5.2 (linux; amd64)"}}))
        self.assertEqual(self.call("HttpRequest", {}), (False, "url不能为空"))
        self.assertEqual(self.call("StartTunnel", "x"), (False, "StartTunnel: argument 1 must be an object, got text"))
        self.assertEqual(self.call("GetStatus", 1), (False, "GetStatus: expected 0 arguments, got 1"))

        def opened():
            if not os.path.exists(self.opened):
                return False
            with open(self.opened) as f:
                return "https://example.com/help" in f.read()
        wait_for(opened, what="the browser to get the link")
        self.assertEqual(self.wait_event("event:auth-callback"), "norvan://auth-callback?code=page")
        self.assertEqual(self.wait_event("event:switch-preferences-tab"), "network")

    def test_3_window_methods_hide_and_show(self):
        self.assertEqual(self.call("HideTrayWindow"), (True, None))
        wait_for(lambda: not self.window.mapped(), what="hidden")
        self.assertEqual(self.call("ToggleWindow"), (True, None))
        wait_for(self.window.mapped, what="shown")
        self.assertEqual(self.call("ToggleWindow"), (True, None))
        wait_for(lambda: not self.window.mapped(), what="hidden again")
        self.assertEqual(self.call("ShowMainWindow"), (True, None))
        wait_for(self.window.mapped, what="shown again")

    def test_4_closing_hides_and_a_second_launch_hands_over_its_link(self):
        self.window.close()
        wait_for(lambda: not self.window.mapped(), what="hidden after close")
        self.assertEqual(self.call("GetAutoLaunch"), (True, False), "the program goes on")
        second = subprocess.run([ARGS.binary, "--automation", '"NORVAN://auth-callback?code=x"'],
                                capture_output=True, text=True, timeout=20)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(self.window.mapped, what="shown by the second launch")
        self.assertEqual(self.wait_event("event:auth-callback", lambda p: "code=x" in p),
                         "NORVAN://auth-callback?code=x")
        self.assertEqual(self.call("GetPendingAuthCallback"), (True, "NORVAN://auth-callback?code=x"))

    def test_5_auth_expired_from_the_status(self):
        self.daemon.set_status({"connected": False, "registered": False,
                                "error": {"code": "TOKEN_EXPIRED", "message": "会话已过期"}})
        self.assertEqual(self.wait_event("event:auth-expired"),
                         {"reason": "会话已过期", "code": "TOKEN_EXPIRED", "terminal": False})

    def test_6_tray_item_and_its_menu(self):
        ready, _, _ = select.select([self.watcher.stdout], [], [], 10)
        self.assertTrue(ready, "the tray item never registered")
        line = self.watcher.stdout.readline()
        _, bus_name, path = line.split()
        bus = Gio.bus_get_sync(Gio.BusType.SESSION)

        def prop(name):
            return bus.call_sync(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                                 GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None,
                                 Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

        self.daemon.set_status({"connected": True, "registered": False})
        wait_for(lambda: prop("IconName") == "norvan-tray-connecting-2", what="the animation's last frame")
        self.daemon.set_status({"connected": False, "registered": False})
        wait_for(lambda: prop("IconName") == "norvan-tray-disconnected", what="the steady icon")
        menu = prop("Menu")
        layout = bus.call_sync(bus_name, menu, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000,
                               None).unpack()[1]
        labels = {child[1].get("label"): child[0] for child in layout[2]}
        self.assertIn("状态：未连接", labels)
        self.assertIn("显示主窗口", labels)
        self.assertIn("退出", labels)
        bus.call_sync(bus_name, menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (labels["快速连接"], "clicked", GLib.Variant("i", 0), 0)), None,
                      Gio.DBusCallFlags.NONE, 5000, None)
        self.wait_event("event:trigger-quick-connect")

    def test_7_screenshots_and_offline(self):
        self.daemon.set_status({"connected": True, "registered": True})
        self.wait_event("event:daemon-status-updated", lambda p: p["status"] and p["status"]["registered"])
        time.sleep(0.3)
        desktop_driver.screenshot(self.driver, os.path.join(ARGS.artifacts, "page.png"))
        self.window.screenshot(os.path.join(ARGS.artifacts, "window.png"))
        self.daemon.stop()
        self.wait_event("event:daemon-status-updated", lambda p: not p["online"], timeout=8)

    def test_8_only_the_programs_page_gets_the_bridge(self):
        # Pages of other schemes are not shown at all.
        self.driver.execute_script("window.location.href = 'data:text/html,<p>elsewhere</p>'")
        time.sleep(0.5)
        self.assertTrue(self.driver.current_url.startswith("norvan-app://app/"), self.driver.current_url)
        # A blank page may be shown, but its calls are refused.
        self.driver.get("about:blank")
        refused = self.driver.execute_async_script("""
            const done = arguments[0];
            window.webkit.messageHandlers.norvan.postMessage(JSON.stringify({method: "GetAutoLaunch", args: []}))
              .then(() => done("accepted"), (e) => done(String(e && e.message || e)));""")
        self.assertEqual(refused, "calls are accepted only from the program's own page")
        self.driver.get("norvan-app://app/index.html")
        wait_for(lambda: self.driver.execute_script("return !!(window.go && window.go.main)"), what="the page again")
        self.assertEqual(self.call("GetAutoLaunch"), (True, False))

    def test_9_quit(self):
        try:
            self.driver.execute_script("window.go.main.App.QuitApp()")
        except WebDriverException:
            pass  # the session may end with the program before the script's answer comes back
        wait_for(lambda: self.window._find(TITLE) is None, what="the window to go")

    # Runs after the WebDriver instance has quit: this launch must be the only one.
    def test_9b_a_terminate_signal_closes_the_program_like_quit(self):
        daemon = FakeDaemon(self.socket).start()
        try:
            program = subprocess.Popen([ARGS.binary], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                wait_for(lambda: self.window.owner() == program.pid, timeout=30, what="the window")
                program.send_signal(signal.SIGTERM)
                _, errors = program.communicate(timeout=15)
            finally:
                program.kill()
        finally:
            daemon.stop()
        self.assertEqual(program.returncode, 0, errors)
        self.assertIsNone(self.window._find(TITLE))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--artifacts", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
