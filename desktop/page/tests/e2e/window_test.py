#!/usr/bin/python3
"""The real norvan-desktop with the built page, end to end: under Xvfb with a session bus,
driven through WebKit's WebDriver, against the daemon and the fake control server of the
end-to-end world (run inside its client namespace by run-window-in-world). Signs in as the
browser would (the login page's form, its redirect to norvan://auth-callback handed to a
second launch of the program), connects, opens every tab, disconnects; screenshots of each,
and the time from the program's start to the window's first paint.

    window_test.py --binary BUILD/bin/norvan-desktop --world STATE/world.json --artifacts DIR
"""
import argparse
import html.parser
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

ARGS = None
RESULTS = []


def wait_for(predicate, timeout=20.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = predicate()
        except Exception:  # the page is between renders
            value = None
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def step(name):
    def run(fn):
        t0 = time.monotonic()
        try:
            fn()
            RESULTS.append((name, True))
            print(f"ok   {name} ({(time.monotonic() - t0) * 1000:.0f} ms)", flush=True)
        except Exception as e:
            RESULTS.append((name, False))
            print(f"FAIL {name}: {e!r}", flush=True)
            raise
    return run


class FormFields(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.fields = {}

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "input" and a.get("name"):
            self.fields[a["name"]] = a.get("value", "")


def follow_login(url, username, password):
    """What the browser does with the login page: fill in the form, submit it, and return the
    address of the redirect (the norvan:// callback)."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
    conn.request("GET", f"{u.path}?{u.query}")
    page = conn.getresponse()
    assert page.status == 200, page.status
    form = FormFields()
    form.feed(page.read().decode())
    form.fields.update(username=username, password=password)
    conn.request("POST", "/login", body=urllib.parse.urlencode(form.fields),
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    reply = conn.getresponse()
    reply.read()
    assert reply.status == 302, reply.status
    return reply.getheader("Location")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--world", required=True)
    p.add_argument("--artifacts", required=True)
    ARGS = p.parse_args()
    world = json.load(open(ARGS.world))
    scenario = json.load(open(os.path.join(world["dir"], "scenario.json")))
    user = scenario["web"]["users"][0]
    os.makedirs(ARGS.artifacts, exist_ok=True)

    # A home of its own, whose default web browser records what it is asked to open.
    tmp = tempfile.mkdtemp(prefix="norvan-window-")
    home = os.path.join(tmp, "home")
    apps = os.path.join(home, ".local/share/applications")
    os.makedirs(apps)
    os.makedirs(os.path.join(home, ".config"))
    opened = os.path.join(tmp, "opened.txt")
    recorder = os.path.join(tmp, "browser.sh")
    with open(recorder, "w") as f:
        f.write(f'#!/bin/sh\necho "$1" >> {opened}\n')
    os.chmod(recorder, 0o755)
    with open(os.path.join(apps, "browser.desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Browser\nExec={recorder} %u\n"
                "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
    with open(os.path.join(home, ".config/mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
                "x-scheme-handler/http=browser.desktop\n")
    os.environ.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                       "XDG_CONFIG_HOME": os.path.join(home, ".config"), "SOCKET_PATH": world["apiSocket"],
                       "PROGRAMDATA": world["programData"], "NORVAN_SERVICE_MANAGER": "supervisor"})

    options = Options()
    options.binary_location = ARGS.binary
    options.add_argument("--automation")
    options.set_capability("browserName", "norvan-desktop")
    started = time.time()
    driver = webdriver.WebKitGTK(options=options)
    driver.set_script_timeout(30)
    def shot(name):
        # The X window itself (WebDriver's own screenshot waits for a paint that does not come
        # when nothing changes on the page).
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
        ids = [line.split()[0] for line in tree.splitlines() if '"Norvan 零信任客户端"' in line]
        if ids:
            subprocess.run(["import", "-window", ids[0], os.path.join(ARGS.artifacts, f"window-{name}.png")],
                           timeout=20, check=True)
    text = lambda: driver.find_element(By.TAG_NAME, "body").text
    has = lambda s: s in text()
    click = lambda css: driver.find_element(By.CSS_SELECTOR, css).click()
    failed = False
    try:
        @step("window shows the sign-in view; first paint")
        def _():
            wait_for(lambda: has("前往登录授权"), what="the sign-in view")
            paint = driver.execute_script("""
                const p = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint')
                  || performance.getEntriesByType('paint')[0];
                return p ? performance.timeOrigin + p.startTime : null""")
            nav = driver.execute_script("return performance.timeOrigin")
            if paint:
                print(f"bench: first paint {paint - started * 1000:.0f} ms after the program was started "
                      f"(navigation began after {nav - started * 1000:.0f} ms)", flush=True)
            else:
                print("bench: no paint timing entry in this WebKit", flush=True)
            shot("signin")

        @step("sign in through the browser's login page and a second launch with the callback")
        def _():
            field = driver.find_element(By.CSS_SELECTOR, "[data-test=gateway]")
            field.clear()
            field.send_keys(world["controlURL"])
            wait_for(lambda: has("演示专网"), what="the branding")
            click("[data-test=login]")
            wait_for(lambda: os.path.exists(opened) and open(opened).read().strip(), what="the browser to open")
            login_url = open(opened).read().split()[-1]
            callback = follow_login(login_url, user["username"], user["password"])
            assert callback.startswith("norvan://auth-callback?code="), callback
            # The browser starts the program with the callback; it goes to the running one.
            subprocess.run([ARGS.binary, "--automation", callback], timeout=30, check=True)
            wait_for(lambda: has(user["fullname"]), what="the signed-in user")
            shot("signed-in")

        @step("connect: protected, with the address")
        def _():
            click("[data-test=connect-switch]")
            wait_for(lambda: has("已受零信任安全访问保护"), timeout=40, what="the connection")
            wait_for(lambda: has("100.90.128.10"), what="the tunnel address")
            for host in ("10.51.0.1", "10.52.0.1"):
                subprocess.run(["ping", "-n", "-q", "-c", "2", "-W", "3", host], capture_output=True, timeout=15)
            time.sleep(1.5)
            shot("tab-connect")

        @step("sites: both sites of the world")
        def _():
            click("[data-tab=peers]")
            wait_for(lambda: has("site-1") and has("site-2"), what="the two sites")
            latencies = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "[data-test=latency]")]
            print(f"     latencies shown: {latencies}", flush=True)
            shot("tab-peers")

        for tab, marker in (("network", "走安全隧道的受控网段"), ("logs", "缓存容量"),
                            ("diagnostics", "网络健康与链路自检"), ("general", "开机自启动"), ("about", "Norvan ZTNA Desktop")):
            @step(f"tab {tab}")
            def _(tab=tab, marker=marker):
                click(f"[data-tab={tab}]")
                wait_for(lambda: has(marker), what=tab)
                time.sleep(0.8)
                shot(f"tab-{tab}")

        @step("disconnect")
        def _():
            click("[data-tab=connect]")
            click("[data-test=connect-switch]")
            wait_for(lambda: has("安全专网未连接"), what="the disconnected state")
            shot("disconnected")
    except Exception:
        failed = True
        try:
            shot("failure")
        except Exception:
            pass
    finally:
        try:
            driver.quit()
        except Exception:
            pass
    passed = sum(1 for _, ok in RESULTS if ok)
    print(f"{passed} passed, {len(RESULTS) - passed} failed", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
