"""norvan-desktop driven through WebKit's WebDriver (WebKitWebDriver, selenium): starting the
program in automation mode, calling its bound methods through the page's bridge, and taking
screenshots. Shared by the window tests and the desktop benchmark; run with /usr/bin/python3
(the interpreter that has selenium)."""
import socket
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary):
    """A WebDriver session whose browser is norvan-desktop --automation. The program takes its
    environment (HOME, SOCKET_PATH, ...) from this process."""
    options = Options()
    options.binary_location = str(binary)
    options.add_argument("--automation")
    # The name the program gives its automation sessions (selenium's default is MiniBrowser).
    options.set_capability("browserName", "norvan-desktop")
    driver = webdriver.WebKitGTK(executable_path="WebKitWebDriver", port=_free_port(), options=options)
    driver.set_script_timeout(30)
    driver.norvan_binary = str(binary)
    return driver


def _tree(pid):
    pids = [pid]
    for task in Path(f"/proc/{pid}/task").glob("*"):
        try:
            for child in (task / "children").read_text().split():
                pids += _tree(int(child))
        except OSError:
            pass
    return pids


def program_pid(driver):
    """The program this session's driver started (a child of the driver), or None. Its name as
    the kernel keeps it: the executable's first 15 characters."""
    name = Path(driver.norvan_binary).name[:15]
    for pid in _tree(driver.service.process.pid)[1:]:
        try:
            if Path(f"/proc/{pid}/comm").read_text().strip() == name:
                return pid
        except OSError:
            pass
    return None


def call(driver, method, *args):
    """Calls a bound method through window.go.main.App: (True, result) or (False, message)."""
    return tuple(driver.execute_async_script("""
        const [method, args, done] = arguments;
        window.go.main.App[method](...args).then((v) => done([true, v]), (e) => done([false, e.message]));
        """, method, list(args)))


def screenshot(driver, path):
    """Saves the page as PNG. WebKit answers a screenshot request only after the page has drawn
    a frame, which a page that does not change never does; so the request is followed by a
    change nobody can see (opacity 0.999 for two frames)."""
    driver.execute_script("""
        setTimeout(() => {
          const s = document.documentElement.style;
          s.opacity = '0.999';
          requestAnimationFrame(() => requestAnimationFrame(() => { s.opacity = ''; }));
        }, 100);""")
    driver.save_screenshot(str(path))
