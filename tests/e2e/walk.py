#!/usr/bin/python3
"""One walk through the real program, as a user would take it, with each step
checked on the screen (through WebKitWebDriver and X) and behind it (the test
service's API, the keyring, the store file, the sync folder, the desktop fakes).

    walk.py --build-dir DIR [--skip "step,step"] [--keep]

Prints one line per step and, last, "e2e: N passed, N failed"; exits non-zero
when a step failed. Everything it starts is stopped and reaped before it ends.
"""
import argparse
import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FAKES = os.path.join(REPO, "tests", "support", "fakes")
sys.path[:0] = [HERE, FAKES]

import default_handler  # noqa: E402
import desktop  # noqa: E402
from processes import stop  # noqa: E402
import keyring  # noqa: E402
from service import Api, ServiceProcess, read_json, token_is_valid  # noqa: E402
from tray import Tray, TrayError  # noqa: E402
from webdriver import Driver, WebDriverError, wait_until  # noqa: E402

EMAIL = "demo@velnor.test"
PASSWORD = "demo-password"
SERVICE_PORT = 8787  # the build's service origin, http://127.0.0.1:8787
TITLE = "Velnor Drive"
MENU = ["Apri Velnor Drive", "Carica file…", "—", "Esci"]
SIZES = [(1100, 720), (800, 540)]
SCREENS = ["sign-in", "file-browser", "sync-panel"]
PYTHON = "/usr/bin/python3"  # Debian's, which has python3-gi

# Processes we started, so that the orphan reaper leaves them to their owners.
TRACKED = []


def spawn(args, **kwargs):
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    process = subprocess.Popen(args, **kwargs)
    TRACKED.append(process)
    return process


def become_subreaper():
    # GIO launches its handlers detached and WebKit's helpers outlive a
    # program that dies; PID 1 here reaps nothing, so we do.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_orphans():
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return
        if info is None:
            return
        owner = next((p for p in TRACKED if p.pid == info.si_pid), None)
        if owner is not None:
            owner.poll()
        else:
            try:
                os.waitpid(info.si_pid, 0)
            except ChildProcessError:
                pass


def wait_for_children(deadline_s=20.0):
    """Waits until no child or adopted orphan is left."""
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        reap_orphans()
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return True
        if info is None:
            time.sleep(0.1)
    return False




def read_ready(process, what, deadline_s=10.0):
    """Reads the fake's first line, which says it is ready."""
    import select
    end = time.monotonic() + deadline_s
    line = b""
    while not line.endswith(b"\n"):
        left = end - time.monotonic()
        if left <= 0 or process.poll() is not None:
            raise RuntimeError(f"{what} did not get ready")
        ready, _, _ = select.select([process.stdout], [], [], left)
        if ready:
            chunk = os.read(process.stdout.fileno(), 1)
            if not chunk:
                raise RuntimeError(f"{what} ended before it got ready")
            line += chunk
    return line.decode().strip()


def locate(build_dir, name):
    direct = os.path.join(build_dir, name)
    if os.access(direct, os.X_OK) and os.path.isfile(direct):
        return direct
    for root, _dirs, files in os.walk(build_dir):
        if name in files and os.access(os.path.join(root, name), os.X_OK):
            return os.path.join(root, name)
    raise RuntimeError(f"{name} not found under {build_dir}")


class StepFailed(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise StepFailed(message)


def expect_equal(actual, expected, what):
    if actual != expected:
        raise StepFailed(f"{what}: expected {expected!r}, got {actual!r}")


# Page scripts, kept small: they read what the screen shows.
ROWS_JS = """
return Array.from(document.querySelectorAll('.table tbody tr')).map(tr => {
  const cells = tr.querySelectorAll('td');
  const name = tr.querySelector('.row-name .name');
  return {
    name: name ? name.textContent : null,
    folder: !!tr.querySelector('.row-name svg.lucide-folder'),
    star: !!tr.querySelector('.row-name svg.lucide-star'),
    size: cells[1] ? cells[1].textContent : null,
    date: cells[2] ? cells[2].textContent : null,
    buttons: Array.from(tr.querySelectorAll('.row-actions button')).map(b => b.title),
  };
});
"""
STATE_JS = """
const q = s => document.querySelector(s);
const t = s => { const e = q(s); return e ? e.textContent : null; };
return {
  login: !!q('.login form.card'),
  boot: !!q('.login .spinner') && !q('.login form'),
  browser: !!q('.app .topbar'),
  loading: !!q('.content .empty .spinner'),
  emptyFolder: !!q('.content .empty .ico'),
  crumbs: Array.from(document.querySelectorAll('.breadcrumb .crumb')).map(b => b.textContent.trim()),
  toast: q('.toast') ? {kind: q('.toast').classList.contains('ok') ? 'ok' : (q('.toast').classList.contains('err') ? 'err' : '?'), msg: t('.toast')} : null,
  overlay: t('.drop-overlay'),
  error: t('.login .err'),
  user: t('.topbar .right span'),
  uploadButton: t('.actions .btn.primary'),
  panel: !!q('.sync-panel'),
};
"""
INVOKE_JS = """
const done = arguments[arguments.length - 1];
const id = 'walk-' + Math.random().toString(36).slice(2);
const onReply = (e) => {
  const space = e.detail.indexOf(' ');
  if (e.detail.slice(0, space) !== id) return;
  window.removeEventListener('velnor:reply', onReply);
  done(JSON.parse(e.detail.slice(space + 1)));
};
window.addEventListener('velnor:reply', onReply);
const invocation = new CustomEvent('velnor:invoke', {detail: id + ' ' + JSON.stringify({cmd: arguments[0], args: arguments[1]}), cancelable: true});
if (window.dispatchEvent(invocation)) {
  window.removeEventListener('velnor:reply', onReply);
  done({transportError: 'no bridge'});
}
"""
PANEL_JS = """
const p = document.querySelector('.sync-panel');
if (!p) return null;
const rows = Array.from(p.querySelectorAll('.sync-card .sync-row')).map(r => ({
  label: (r.querySelector('.sync-label') || {}).textContent,
  text: r.textContent,
  buttons: Array.from(r.querySelectorAll('.sync-actions button')).map(b => ({text: b.textContent.trim(), disabled: b.disabled})),
}));
const folder = p.querySelector('.sync-folder');
return {
  title: (p.querySelector('.sync-head h2') || {}).textContent,
  folder: folder ? folder.getAttribute('title') : null,
  folderText: folder ? folder.textContent.trim() : null,
  state: rows[1] ? rows[1].text : null,
  dot: (p.querySelector('.sync-state .dot') || {className: ''}).className,
  rows,
  empty: (p.querySelector('.sync-empty') || {}).textContent || null,
  activity: Array.from(p.querySelectorAll('.sync-list li')).map(li => ({
    icon: (li.querySelector('svg') || {getAttribute: () => ''}).getAttribute('class'),
    path: (li.querySelector('.sync-list-path') || {}).textContent,
    msg: (li.querySelector('.sync-list-msg') || {}).textContent || null,
    time: (li.querySelector('.sync-list-time') || {}).textContent,
  })),
};
"""


class Walk:
    def __init__(self, args):
        self.build_dir = os.path.abspath(args.build_dir)
        self.program = locate(self.build_dir, "velnor-drive")
        self.service_binary = locate(self.build_dir, "velnor-test-service")
        self.shots = os.path.abspath(args.screenshots or os.path.join(self.build_dir, "e2e-screenshots"))
        self.keep = args.keep
        self.work = tempfile.mkdtemp(prefix="velnor-e2e.")
        self.log_dir = os.path.join(self.work, "logs")
        self.runs = os.path.join(self.work, "runs")
        self.files = os.path.join(self.work, "files")
        self.home = os.path.join(self.work, "home")
        self.data_home = os.path.join(self.work, "data")
        self.config_home = os.path.join(self.work, "config")
        self.cache_home = os.path.join(self.work, "cache")
        for folder in (self.log_dir, self.runs, self.files, self.home, self.data_home,
                       self.config_home, self.cache_home):
            os.makedirs(folder)
        shutil.rmtree(self.shots, ignore_errors=True)
        os.makedirs(self.shots)
        self.open_log = os.path.join(self.log_dir, "opened.log")
        self.store_file = os.path.join(self.data_home, "com.velnor.drive", "velnor-drive.json")
        self.sync_folder = os.path.join(self.home, "Velnor Drive")
        self.processes = {}
        self.driver = None
        self.session = None
        self.service = None
        self.api = None
        self.page_token = None
        self.tray = None

    # ---- set-up and tear-down -------------------------------------------------
    def env(self):
        env = dict(os.environ)
        env.update({
            "HOME": self.home, "XDG_DATA_HOME": self.data_home, "XDG_CONFIG_HOME": self.config_home,
            "XDG_CACHE_HOME": self.cache_home, "NO_AT_BRIDGE": "1", "GDK_BACKEND": "x11", "GSETTINGS_BACKEND": "memory",
            "VELNOR_E2E_BINARY": self.program, "VELNOR_E2E_RUNS": self.runs,
        })
        for name in ("GTK_USE_PORTAL", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS_OVERRIDE", "BROWSER"):
            env.pop(name, None)
        return env

    def start_fake(self, name, script, *args):
        process = spawn([PYTHON, "-B", os.path.join(FAKES, script), *args], stdout=subprocess.PIPE,
                        stderr=open(os.path.join(self.log_dir, name + ".err"), "ab"))
        self.processes[name] = process
        expect_equal(read_ready(process, name), "ready", f"{name} start")

    def set_up(self):
        become_subreaper()
        self.start_fake("tray-host", "status_notifier_watcher.py", "--log", os.path.join(self.log_dir, "sni.log"))
        self.start_fake("notifications", "notification_daemon.py", "--log",
                        os.path.join(self.log_dir, "notifications.log"))
        default_handler.install(self.data_home, self.open_log, self.config_home)
        self.service = ServiceProcess(self.service_binary, SERVICE_PORT, os.path.join(self.log_dir, "service.log"))
        TRACKED.append(self.service.process)
        self.api = Api(self.service.origin)
        self.api.login(EMAIL, PASSWORD)
        self.driver = Driver.start(env=self.env(), log_path=os.path.join(self.log_dir, "webdriver.log"))
        TRACKED.append(self.driver.process)
        self.tray = Tray()

    def tear_down(self):
        if self.session is not None and self.program_alive():
            # End the program the regular way, through its tray.
            try:
                self.tray.click("Esci", self.tray.wait_for_item(5))
                wait_until(lambda: not self.program_alive(), 15, what="the program to end")
            except Exception as error:  # noqa: BLE001
                print(f"# could not quit the program through the tray: {error}", flush=True)
        if self.session is not None:
            self.session.close()
            self.session = None
        if self.driver is not None:
            stop(self.driver.process, "WebKitWebDriver")
        for name, process in self.processes.items():
            stop(process, name)
        if self.service is not None:
            self.service.stop()
        if not wait_for_children():
            print("# some child processes did not end", flush=True)
        if self.keep:
            print(f"# work folder kept: {self.work}", flush=True)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    # ---- the program --------------------------------------------------------
    def run_count(self):
        try:
            with open(os.path.join(self.runs, "count")) as f:
                return int(f.read())
        except FileNotFoundError:
            return 0

    def program_pid(self, run=None):
        run = run or self.run_count()
        with open(os.path.join(self.runs, f"pid.{run}")) as f:
            return int(f.read())

    def program_exit(self, run=None):
        run = run or self.run_count()
        try:
            with open(os.path.join(self.runs, f"exit.{run}")) as f:
                return int(f.read())
        except FileNotFoundError:
            return None

    def program_alive(self):
        return self.run_count() > 0 and self.program_exit() is None

    def launch(self):
        launcher = os.path.join(HERE, "launch_program.sh")
        self.session = self.driver.new_session(launcher, ["--automation"])
        self.session.set_timeouts(script_ms=30000)
        return self.session

    def recover(self):
        """Starts the program again after it died, so that the steps after the
        failed one still run; the failure itself stays counted."""
        print(f"# the program ended under that step (exit code {self.program_exit()}); "
              "starting it again for the next steps", flush=True)
        self.session.close()
        self.session = None
        self.launch()
        self.main_window()
        self.wait_state(lambda s: s["browser"] or s["login"], "a screen after the new start")

    def main_window(self, deadline_s=15.0):
        pid = self.program_pid()
        return desktop.wait_for_window(
            lambda wid: desktop.window_name(wid) == TITLE and desktop.window_pid(wid) == pid,
            deadline_s, "the window \"Velnor Drive\" on screen")

    def main_window_shown(self):
        pid = self.program_pid()
        return any(desktop.window_name(w) == TITLE and desktop.window_pid(w) == pid
                   for w in desktop.visible_windows())

    def other_program_windows(self):
        """The program's other windows on screen; GTK's 1 x 1 helper windows
        (off screen, e.g. the clipboard's) do not count."""
        pid = self.program_pid()
        found = []
        for w in desktop.visible_windows():
            if desktop.window_pid(w) != pid or desktop.window_name(w) == TITLE:
                continue
            try:
                x, y, width, height = desktop.window_geometry(w)
            except (RuntimeError, KeyError):
                continue
            if width > 1 and height > 1 and x + width > 0 and y + height > 0:
                found.append(w)
        return found

    def quit_through_tray(self):
        run = self.run_count()
        try:
            self.tray.click("Esci")
        except TrayError as error:
            # The program may leave the bus before it answers the click.
            if "NoReply" not in str(error) and "ServiceUnknown" not in str(error):
                raise
        code = wait_until(lambda: self.program_exit(run) is not None and (self.program_exit(run),),
                          20, what="the program to end after \"Esci\"")[0]
        self.session.close()
        self.session = None
        return code

    # ---- the page -----------------------------------------------------------
    def js(self, script, *args):
        return self.session.execute(script, *args)

    def state(self):
        return self.js(STATE_JS)

    def rows(self):
        return self.js(ROWS_JS)

    def invoke(self, cmd, args=None):
        return self.session.execute_async(INVOKE_JS, cmd, args or {})

    def wait_state(self, predicate, what, deadline_s=15.0):
        return wait_until(lambda: (lambda s: s if predicate(s) else None)(self.state()), deadline_s, 0.1, what)

    def wait_listing(self, names, deadline_s=15.0):
        """Waits until the table shows exactly these names, in this order."""
        def shown():
            s = self.state()
            if s["loading"] or not s["browser"]:
                return None
            rows = self.rows()
            return (rows,) if [r["name"] for r in rows] == names else None
        try:
            return wait_until(shown, deadline_s, 0.1, f"the listing {names}")[0]
        except TimeoutError:
            raise StepFailed(f"listing: expected {names}, shown {[r['name'] for r in self.rows()]}")

    def wait_crumbs(self, crumbs, deadline_s=10.0):
        try:
            self.wait_state(lambda s: s["crumbs"] == crumbs and not s["loading"], f"crumbs {crumbs}", deadline_s)
        except TimeoutError:
            raise StepFailed(f"crumbs: expected {crumbs}, shown {self.state()['crumbs']}")

    def wait_toast(self, kind, msg, deadline_s=15.0):
        try:
            self.wait_state(lambda s: s["toast"] == {"kind": kind, "msg": msg}, f"toast {kind} {msg!r}", deadline_s)
        except TimeoutError:
            raise StepFailed(f"toast: expected {kind} {msg!r}, shown {self.state()['toast']}")

    def wait_toast_gone(self, deadline_s=10.0):
        # A toast's timer is never cancelled: one raised while an older one
        # shows goes with the older one's timer. Actions wait for a clear screen.
        self.wait_state(lambda s: s["toast"] is None, "the toast to go", deadline_s)

    def row_state(self, name):
        """The row of that name as the table shows it now; None while loading."""
        return next((r for r in self.rows() if r["name"] == name), None)

    def row(self, name):
        return self.session.find_xpath(
            f"//div[contains(@class,'table')]//tr[.//span[contains(@class,'name') and text()={xpath_text(name)}]]")

    def row_button(self, name, title):
        return self.row(name).find(f'.row-actions button[title="{title}"]')

    def double_click(self, element):
        # The pause lets an earlier double click at the same spot run out, as
        # it does for a user; else the clicks count on as a third and fourth.
        pointer = [{"type": "pause", "duration": 600},
                   {"type": "pointerMove", "duration": 0, "origin": element.as_arg(), "x": 0, "y": 0}]
        pointer += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}] * 2
        self.session.cmd("POST", "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": pointer}]})
        self.session.cmd("DELETE", "/actions")

    def open_folder(self, name, crumbs, names):
        self.double_click(self.row(name).find(".row-name"))
        self.wait_crumbs(crumbs)
        return self.wait_listing(names)

    def button(self, css, text):
        for element in self.session.find_all(css):
            if element.text.strip() == text:
                return element
        raise StepFailed(f"no {css} with the text {text!r}")

    def go_root(self):
        if self.state()["crumbs"] != ["I miei file"]:
            self.button(".sidebar .nav", "I miei file").click()
            self.wait_crumbs(["I miei file"])
        self.wait_listing(self.expected())

    def expected(self, folder=None):
        """The names the table should show for the root or one of its folders,
        in the page's order: folders first, then files, each by name."""
        parent = self.api.find(folder)["uid"] if folder else None
        entries = self.api.listing(parent)["files"]
        return [e["name"] for e in sorted(entries, key=lambda e: (e["type"] != "folder", e["name"].casefold()))]

    # ---- behind the screen --------------------------------------------------
    def store(self):
        return read_json(self.store_file)

    def keyring_tokens(self):
        """The secrets in the keyring that the service takes as session tokens."""
        return [s for s in keyring.secrets() if token_is_valid(self.service.origin, s)]

    def opened(self):
        return default_handler.read_log(self.open_log)

    def fixture(self, name, data):
        path = os.path.join(self.files, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def screenshot(self, screen):
        wid = self.main_window()
        for width, height in SIZES:
            try:
                self.session.set_window_rect(width=width, height=height)
            except WebDriverError as error:
                print(f"#   window rect through WebDriver failed ({error}); resizing through X", flush=True)
                desktop.xdotool("windowsize", str(wid), str(width), str(height))
            try:
                wait_until(lambda: desktop.window_geometry(wid)[2:] == (width, height), 10, 0.1,
                           f"the window at {width} x {height}")
            except TimeoutError:
                raise StepFailed(f"the window did not take {width} x {height}: "
                                 f"{desktop.window_geometry(wid)[2:]}")
            time.sleep(0.3)  # let the page lay itself out at the new size
            desktop.capture_window(wid, os.path.join(self.shots, f"{screen}-{width}x{height}.png"))
        try:
            self.session.set_window_rect(width=SIZES[0][0], height=SIZES[0][1])
        except WebDriverError:
            desktop.xdotool("windowsize", str(wid), str(SIZES[0][0]), str(SIZES[0][1]))
        wait_until(lambda: desktop.window_geometry(wid)[2:] == SIZES[0], 10, 0.1, "the window back at 1100 x 720")

    def pick_in_file_dialog(self, path):
        """Answers the program's open dialog with one file, as a user pastes a path."""
        dialog = wait_until(lambda: (self.other_program_windows() or [None])[0], 15, 0.1,
                            "the file dialog to open")
        desktop.xdotool("windowfocus", "--sync", str(dialog))
        with desktop.Clipboard(path):
            desktop.xdotool("key", "--clearmodifiers", "ctrl+l")
            time.sleep(0.3)
            desktop.xdotool("key", "--clearmodifiers", "ctrl+a")
            desktop.xdotool("key", "--clearmodifiers", "ctrl+v")
            time.sleep(0.3)
            desktop.xdotool("key", "--clearmodifiers", "Return")
            try:
                wait_until(lambda: dialog not in desktop.visible_windows(), 10, 0.1, "the file dialog to close")
            except TimeoutError:
                shot = os.path.join(self.shots, "failed-file-dialog.png")
                desktop.capture_window(dialog, shot)
                names = [desktop.window_name(w) for w in self.other_program_windows()]
                raise StepFailed(f"the file dialog stayed open after the pick (windows {names}; see {shot})")
        return dialog

    # ---- the steps ----------------------------------------------------------
    def step_sign_in_screen(self):
        self.launch()
        wid = self.main_window()
        expect_equal(desktop.window_geometry(wid)[2:], (1100, 720), "window size")
        self.wait_state(lambda s: s["login"], "the sign-in screen")
        expect_equal(self.js("return document.querySelector('.login h1').textContent"), "Accedi al tuo Drive", "heading")
        expect_equal(self.js("return document.querySelector('.login p.sub').textContent"),
                     "Usa le credenziali del tuo account Velnor.", "subtitle")
        submit = self.session.find('.login button[type="submit"]')
        expect_equal(submit.text, "Entra", "button text")
        check(not submit.enabled, "the button must be disabled while the fields are empty")
        focused = self.js("return document.activeElement && document.activeElement.type")
        expect_equal(focused, "email", "focused field")
        expect_equal(self.js("return document.querySelector('.login .err')"), None, "error box at start")
        # The two links open the service's pages in the default browser.
        for link_text, path in (("Registrati su 127.0.0.1", "/registrati"), ("Reimpostala qui", "/recupera-password")):
            before = len(self.opened())
            self.session.find_xpath(f"//a[normalize-space(.)={xpath_text(link_text)}]").click()
            wait_until(lambda: len(self.opened()) > before, 10, 0.1, f"the browser to open {path}")
            expect_equal(self.opened()[-1], ("browser", self.service.origin + path), f"opened by {link_text!r}")
        check(self.state()["login"], "the links must leave the sign-in screen in place")
        # The tray: one item with the four entries.
        item = self.tray.wait_for_item()
        entries = [e for e in self.tray.menu(item).walk()][1:]
        expect_equal([e.label for e in entries], MENU, "tray menu")
        expect_equal([e.enabled for e in entries], [True, True, False, True], "tray entries enabled")
        # "upload" on the sign-in screen shows the window and nothing more.
        self.tray.click("Carica file…")
        time.sleep(1.0)
        expect_equal(self.other_program_windows(), [], "windows opened by the tray's upload on the sign-in screen")
        check(self.state()["login"], "the sign-in screen must stay after the tray's upload")
        self.screenshot("sign-in")
        # Asked for less than its minimum, the window stays at 800 x 540.
        self.session.set_window_rect(width=600, height=400)
        try:
            wait_until(lambda: desktop.window_geometry(wid)[2:] == (800, 540), 10, 0.1, "the window at its minimum")
        except TimeoutError:
            raise StepFailed(f"asked for 600 x 400 the window became {desktop.window_geometry(wid)[2:]}, not 800 x 540")
        self.session.set_window_rect(width=1100, height=720)
        wait_until(lambda: desktop.window_geometry(wid)[2:] == (1100, 720), 10, 0.1, "the window back at 1100 x 720")

    def step_wrong_password(self):
        expected = self.api.login_error(EMAIL, "sbagliata") or "Credenziali non valide"
        self.session.find('.login input[type="email"]').type("  " + EMAIL + " ")
        self.session.find('.login input[type="password"]').type("sbagliata")
        submit = self.session.find('.login button[type="submit"]')
        check(submit.enabled, "the button must be enabled once both fields are filled")
        submit.click()
        try:
            self.wait_state(lambda s: s["error"] is not None, "the error box")
        except TimeoutError:
            raise StepFailed(f"no error box after a wrong password; page: {self.body_text()}")
        expect_equal(self.state()["error"], expected, "error text")
        expect_equal(submit.text, "Entra", "button text after the failure")
        check(submit.enabled, "the button must be enabled again after the failure")
        expect_equal(self.session.find('.login input[type="password"]').prop("value"), "sbagliata",
                     "password kept after the failure")
        store = self.store() or {}
        check("auth.user" not in store, f"a failed sign-in must store no user: {store}")
        expect_equal(self.keyring_tokens(), [], "session tokens in the keyring")

    def step_sign_in(self):
        password = self.session.find('.login input[type="password"]')
        password.clear()
        password.type(PASSWORD)
        self.session.find('.login button[type="submit"]').click()
        try:
            self.wait_state(lambda s: s["browser"], "the file browser")
        except TimeoutError:
            raise StepFailed(f"no file browser after signing in; page: {self.body_text()}")
        expect_equal(self.state()["user"], EMAIL, "user shown in the top bar")
        rows = self.wait_listing(["Documenti", "Foto", "note.md"])
        expect_equal([(r["folder"], r["size"]) for r in rows], [(True, "—"), (True, "—"), (False, "7 B")],
                     "kinds and sizes")
        check("% usato" in self.js("return document.querySelector('.sidebar .storage').textContent"),
              "the storage block must show the share used")
        tokens = self.keyring_tokens()
        check(len(tokens) == 1, f"expected one valid session token in the keyring, found {len(tokens)}")
        self.page_token = tokens[0]
        check(os.path.exists(self.store_file), f"no store file at {self.store_file}")
        with open(self.store_file, encoding="utf-8") as f:
            raw = f.read()
        store = json.loads(raw)
        expect_equal((store.get("auth.user") or {}).get("email"), EMAIL, "stored user's email")
        check("auth.token" not in store, "the token must not be a key of the store file")
        check(self.page_token not in raw, "the token must not appear in the store file")
        self.screenshot("file-browser")

    def step_restart_with_session(self):
        code = self.quit_through_tray()
        expect_equal(code, 0, "exit code after \"Esci\"")
        self.launch()
        self.main_window()
        seen = set()

        def browser_shown():
            s = self.state()
            if s["login"]:
                seen.add("login")
            return s["browser"]
        wait_until(browser_shown, 15, 0.05, "the file browser after the restart")
        check("login" not in seen, "the sign-in screen must not show with a stored session")
        self.wait_listing(["Documenti", "Foto", "note.md"])

    def step_browse(self):
        self.go_root()
        self.open_folder("Documenti", ["I miei file", "Documenti"], ["Progetti", "benvenuto.txt"])
        self.double_click(self.row("Progetti").find(".row-name"))
        self.wait_crumbs(["I miei file", "Documenti", "Progetti"])
        self.wait_state(lambda s: s["emptyFolder"], "\"Cartella vuota\"")
        check("Cartella vuota" in self.js("return document.querySelector('.content .empty').textContent"),
              "the empty folder's text")
        self.button(".breadcrumb .crumb", "Documenti").click()
        self.wait_crumbs(["I miei file", "Documenti"])
        self.wait_listing(["Progetti", "benvenuto.txt"])
        self.button(".breadcrumb .crumb", "I miei file").click()
        self.wait_crumbs(["I miei file"])
        self.wait_listing(["Documenti", "Foto", "note.md"])

    def step_create_folder(self):
        self.wait_toast_gone()
        self.go_root()
        new_folder = self.button(".actions .btn", "Cartella")
        new_folder.click()
        expect_equal(self.session.wait_for_alert(), "Nome cartella", "prompt text")
        self.session.alert_dismiss()
        new_folder.click()
        self.session.wait_for_alert()
        self.session.alert_send_text("   ")
        self.session.alert_accept()
        new_folder.click()
        self.session.wait_for_alert()
        self.session.alert_send_text("  Archivio e2e  ")
        self.session.alert_accept()
        self.wait_toast("ok", "Cartella creata")
        self.wait_listing(self.expected())
        check("Archivio e2e" in self.expected(), "the folder is not on the service")
        expect_equal([e["name"] for e in self.api.listing()["files"] if e["type"] == "folder"].count("Archivio e2e"),
                     1, "folders \"Archivio e2e\" on the service (cancel and blanks create none)")
        check(not any(e["name"].strip() == "" for e in self.api.listing()["files"]), "a blank folder was created")

    def step_upload_dialog(self):
        self.wait_toast_gone()
        self.go_root()
        data = b"caricato dal dialogo " + os.urandom(8).hex().encode() + b"\n"
        path = self.fixture("e2e-dialog.txt", data)
        self.button(".actions .btn.primary", "Carica file").click()
        self.pick_in_file_dialog(path)
        self.wait_toast("ok", "Caricato: e2e-dialog.txt")
        self.wait_listing(self.expected())
        entry = self.api.find("e2e-dialog.txt")
        check(entry is not None and entry["type"] == "file", "the file is not at the service's root")
        expect_equal(self.api.content(entry["uid"]), data, "uploaded content")

    def step_upload_drop(self):
        self.wait_toast_gone()
        self.go_root()
        self.open_folder("Foto", ["I miei file", "Foto"], self.expected("Foto"))
        data = bytes(range(256)) + b"\x00drop\xff" + os.urandom(16)
        path = self.fixture("e2e-drop.bin", data)
        source = spawn([PYTHON, "-B", os.path.join(FAKES, "file_drag_source.py"), "--at", "1500,100", path],
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=open(os.path.join(self.log_dir, "drag.err"), "ab"))
        try:
            ready = read_ready(source, "the drag source").split()
            start = (int(ready[1]), int(ready[2]))
            x, y, width, height = desktop.window_geometry(self.main_window())
            target = (x + width // 2, y + height // 2)
            overlay = []

            def over():
                overlay.append(wait_until(lambda: self.state()["overlay"], 5, 0.1, "the drop overlay"))
            desktop.drag(start, target, while_over=over)
            expect_equal(overlay[0].strip(), "Rilascia per caricare in questa cartella", "drop overlay")
            self.wait_toast("ok", "Caricato: e2e-drop.bin")
            check(self.state()["overlay"] is None, "the overlay must go after the drop")
            self.wait_listing(self.expected("Foto"))
        finally:
            source.stdin.close()
            stop(source, "drag source")
        foto = self.api.find("Foto")
        entry = self.api.find("e2e-drop.bin", foto["uid"])
        check(entry is not None, "the dropped file is not in \"Foto\" on the service")
        expect_equal(self.api.content(entry["uid"]), data, "dropped content")

    def step_favourite(self):
        self.go_root()
        self.row_button("note.md", "Preferiti").click()
        wait_until(lambda: (self.row_state("note.md") or {}).get("star"), 10, 0.1, "the star after note.md")
        check(self.row("note.md").find('.row-actions button[title="Preferiti"] svg').attribute("class")
              .find("lucide-star-off") >= 0, "a favourite's button must show star-off")
        expect_equal(self.api.find("note.md")["isFavorite"], True, "isFavorite on the service")
        self.row_button("note.md", "Preferiti").click()
        wait_until(lambda: (self.row_state("note.md") or {}).get("star") is False, 10, 0.1, "the star to go")
        expect_equal(self.api.find("note.md")["isFavorite"], False, "isFavorite on the service after the second click")

    def step_trash(self):
        self.go_root()
        self.wait_toast_gone()
        self.row_button("e2e-dialog.txt", "Cestina").click()
        expect_equal(self.session.wait_for_alert(), 'Spostare "e2e-dialog.txt" nel cestino?', "question")
        self.session.alert_dismiss()
        check(self.api.find("e2e-dialog.txt") is not None, "refusing the question must trash nothing")
        self.row_button("e2e-dialog.txt", "Cestina").click()
        self.session.wait_for_alert()
        self.session.alert_accept()
        self.wait_toast("ok", "Spostato nel cestino")
        self.wait_listing(self.expected())
        check(self.api.find("e2e-dialog.txt") is None, "the file is still listed on the service")

    def step_share(self):
        self.wait_toast_gone()
        self.go_root()
        desktop.clear_clipboard()
        self.row_button("note.md", "Condividi (copia link)").click()
        self.wait_toast("ok", "Link copiato negli appunti")
        link = desktop.read_clipboard()
        check(link and link.startswith("http"), f"the clipboard holds {link!r}, not a link")
        expect_equal(self.api.fetch(link), b"# Note\n", "content behind the share link")

    def step_download(self):
        self.go_root()
        before = len(self.opened())
        self.row_button("note.md", "Scarica").click()
        wait_until(lambda: len(self.opened()) > before, 10, 0.1, "the browser to be asked to open the download")
        role, url = self.opened()[-1]
        expect_equal(role, "browser", "handler asked")
        expect_equal(url, self.api.detail(self.api.find("note.md")["uid"])["downloadUrl"], "opened address")
        expect_equal(self.api.fetch(url), b"# Note\n", "content at the download address")

    def step_tray_upload(self):
        self.wait_toast_gone()
        self.go_root()
        self.open_folder("Documenti", ["I miei file", "Documenti"], self.expected("Documenti"))
        data = b"dal vassoio\n"
        path = self.fixture("e2e-tray.txt", data)
        self.tray.click("Carica file…")
        self.pick_in_file_dialog(path)
        self.wait_toast("ok", "Caricato: e2e-tray.txt")
        self.wait_listing(self.expected("Documenti"))
        check("e2e-tray.txt" in self.expected("Documenti"), "the file is not in \"Documenti\" on the service")
        documents = self.api.find("Documenti")
        entry = self.api.find("e2e-tray.txt", documents["uid"])
        check(entry is not None, "the file is not in \"Documenti\" on the service")
        expect_equal(self.api.content(entry["uid"]), data, "content uploaded from the tray")

    def panel(self):
        return self.js(PANEL_JS)

    def wait_panel(self, predicate, what, deadline_s=15.0):
        try:
            return wait_until(lambda: (lambda p: p if p and predicate(p) else None)(self.panel()),
                              deadline_s, 0.1, what)
        except TimeoutError:
            raise StepFailed(f"sync panel: {what} not reached; panel: {self.panel()}")

    def wait_activity(self, predicate, what, deadline_s=15.0):
        return self.wait_panel(lambda p: any(predicate(a) for a in p["activity"]), f"activity {what}", deadline_s)

    def step_sync(self):
        self.wait_toast_gone()
        self.session.find('.topbar button[title="Sincronizzazione"]').click()
        panel = self.wait_panel(lambda p: p["folder"], "the default folder")
        expect_equal(panel["title"], "Sincronizzazione", "panel heading")
        expect_equal(panel["folder"], self.sync_folder, "default folder")
        check("Fermo" in panel["state"] and "idle" in panel["dot"], f"state at opening: {panel['state']}")
        expect_equal([r["text"].replace(r["label"], "", 1).strip() for r in panel["rows"][2:]], ["mai", "mai"],
                     "push and pull times at opening")
        expect_equal(panel["empty"], "Nessuna attività ancora.", "empty activity list")
        self.screenshot("sync-panel")

        self.button(".sync-panel .sync-actions button", "Avvia sync").click()
        panel = self.wait_panel(lambda p: "Attivo" in p["state"], "\"Attivo\"")
        check(any(b["text"] == "Stop" for b in panel["rows"][1]["buttons"]), "no \" Stop\" while running")
        check(panel["rows"][0]["buttons"][0]["disabled"], "\" Cambia\" must be disabled while running")
        expect_equal(self.invoke("sync_status").get("ok", {}).get("running"), True, "sync_status running")

        # " Apri" hands the folder to the file manager.
        before = len(self.opened())
        self.button(".sync-panel .sync-actions button", "Apri").click()
        wait_until(lambda: len(self.opened()) > before, 10, 0.1, "the file manager to be asked to open the folder")
        role, target = self.opened()[-1]
        expect_equal(role, "files", "handler asked by \" Apri\"")
        check(target in (self.sync_folder, "file://" + urllib.parse.quote(self.sync_folder)),
              f"\" Apri\" opened {target!r}, not the sync folder")

        # The first pull brings the account's files into the folder.
        local = lambda *parts: os.path.join(self.sync_folder, *parts)  # noqa: E731
        wait_until(lambda: read_file(local("note.md")) == b"# Note\n"
                   and read_file(local("Documenti", "e2e-tray.txt")) == b"dal vassoio\n", 20, 0.2,
                   "the first pull to bring the account's files")
        check(os.path.isdir(local("Documenti", "Progetti")), "the empty remote folder must exist locally")

        # A local file goes up.
        local_data = b"scritto in locale\n"
        with open(local("e2e-local.txt"), "wb") as f:
            f.write(local_data)
        entry = wait_until(lambda: self.api.find("e2e-local.txt"), 20, 0.2, "the local file on the service")
        expect_equal(self.api.content(entry["uid"]), local_data, "pushed content")
        self.wait_activity(lambda a: a["path"] == "e2e-local.txt" and a["msg"] == f"Caricato ({len(local_data)} byte)"
                           and "arrow-up" in a["icon"], "push of e2e-local.txt")

        # A remote file comes down within one pull.
        remote_data = b"scritto sul servizio\n"
        self.api.upload("e2e-remote.txt", remote_data)
        wait_until(lambda: read_file(local("e2e-remote.txt")) == remote_data, 40, 0.1,
                   "the remote file in the local folder within one pull")
        self.wait_activity(lambda a: a["path"] == "e2e-remote.txt" and (a["msg"] or "").startswith("Scaricato v")
                           and "arrow-down" in a["icon"], "pull of e2e-remote.txt")

        # Edited locally while it changes on the service: the next pull keeps the
        # local edit as a conflict copy. The file is touched until then, so the
        # debounced watcher does not push the edit first.
        edit = b"modifica locale\n"
        with open(local("e2e-remote.txt"), "wb") as f:
            f.write(edit)
        changed = b"cambiato sul servizio\n"
        self.api.upload("e2e-remote.txt", changed)
        end = time.monotonic() + 45
        copies = []
        while not copies and time.monotonic() < end:
            copies = [n for n in os.listdir(self.sync_folder) if n.startswith("e2e-remote (conflitto ")]
            if not copies:
                os.utime(local("e2e-remote.txt"))
                time.sleep(0.3)
        check(copies, "no conflict copy of e2e-remote.txt within 45 s")
        expect_equal(len(copies), 1, "conflict copies")
        check(copies[0].endswith(").txt") and len(copies[0]) == len("e2e-remote (conflitto 20261216-093000).txt"),
              f"conflict copy name {copies[0]!r}")
        expect_equal(read_file(local(copies[0])), edit, "conflict copy content")
        wait_until(lambda: read_file(local("e2e-remote.txt")) == changed, 10, 0.1, "the remote change written locally")
        self.wait_activity(lambda a: a["path"] == "e2e-remote.txt" and "git-merge" in a["icon"]
                           and a["msg"] == f"Conflitto salvato come {local(copies[0])}", "conflict of e2e-remote.txt")
        remote = self.api.find("e2e-remote.txt")
        expect_equal(self.api.content(remote["uid"]), changed, "the service keeps its own change")

        self.button(".sync-panel .sync-actions button", "Stop").click()
        panel = self.wait_panel(lambda p: "Fermo" in p["state"], "\"Fermo\" after the stop")
        check(any(b["text"] == "Avvia sync" for b in panel["rows"][1]["buttons"]), "no \" Avvia sync\" after the stop")
        check(panel["rows"][3]["text"].find("mai") < 0, "\"Ultimo pull\" must show a time after the pulls")

    def step_close_and_open(self):
        marker = f"e2e-{random.randrange(1 << 30)}"
        self.js("window.__e2eMarker = arguments[0]", marker)
        before = (self.state()["crumbs"], len((self.panel() or {}).get("activity", [])))
        wid = self.main_window()
        for reopen in ("activate", "Apri Velnor Drive"):
            desktop.request_close(wid)
            wait_until(lambda: not self.main_window_shown(), 10, 0.1, "the window to hide")
            check(self.program_alive(), "closing the window must not end the program")
            if reopen == "activate":
                self.tray.activate()
            else:
                self.tray.click(reopen)
            wid = self.main_window(10)
            expect_equal(self.js("return window.__e2eMarker"), marker, f"page after reopening by {reopen}")
            expect_equal((self.state()["crumbs"], len((self.panel() or {}).get("activity", []))), before,
                         f"folder and panel after reopening by {reopen}")

    def step_sign_out(self):
        if self.state()["panel"]:
            self.session.find('.sync-panel .sync-head button[title="Chiudi"]').click()
        self.session.find('.topbar button[title="Esci"]').click()
        self.wait_state(lambda s: s["login"], "the sign-in screen after signing out")
        empty = self.js("return [document.querySelector('.login input[type=email]').value,"
                        " document.querySelector('.login input[type=password]').value]")
        expect_equal(empty, ["", ""], "fields after signing out")
        store = self.store() or {}
        check("auth.user" not in store, f"the user must leave the store file: {store}")
        expect_equal(self.keyring_tokens(), [], "session tokens in the keyring after signing out")
        check(self.page_token is None or not token_is_valid(self.service.origin, self.page_token),
              "the service must have ended the page's session")
        check(self.page_token is None or self.page_token not in keyring.secrets(),
              "the token must leave the keyring")

    def step_quit(self):
        expect_equal(self.quit_through_tray(), 0, "exit code after \"Esci\"")
        wait_until(lambda: not self.tray_item_present(), 10, 0.1, "the tray item to go")

    def tray_item_present(self):
        try:
            self.tray.wait_for_item(0)
            return True
        except TrayError:
            return False

    def step_screenshots(self):
        for screen in SCREENS:
            for width, height in SIZES:
                path = os.path.join(self.shots, f"{screen}-{width}x{height}.png")
                check(os.path.exists(path), f"missing screenshot {path}")
                desktop.png_size(path)

    def body_text(self):
        try:
            return repr(self.js("return document.body.innerText.slice(0, 300)"))
        except Exception as error:  # noqa: BLE001
            return f"(unreadable: {error})"

    def on_failure(self, name):
        if self.session is None or not self.program_alive():
            return
        try:
            wid = self.main_window(2)
            desktop.capture_window(wid, os.path.join(self.shots, f"failed-{name}.png"))
        except Exception:  # noqa: BLE001
            pass
        print(f"#   page: {self.body_text()}", flush=True)


STEPS = [
    ("sign-in-screen", Walk.step_sign_in_screen),
    ("wrong-password", Walk.step_wrong_password),
    ("sign-in", Walk.step_sign_in),
    ("restart-with-session", Walk.step_restart_with_session),
    ("browse", Walk.step_browse),
    ("create-folder", Walk.step_create_folder),
    ("upload-dialog", Walk.step_upload_dialog),
    ("upload-drop", Walk.step_upload_drop),
    ("favourite", Walk.step_favourite),
    ("trash", Walk.step_trash),
    ("share", Walk.step_share),
    ("download", Walk.step_download),
    ("tray-upload", Walk.step_tray_upload),
    ("sync", Walk.step_sync),
    ("close-and-open", Walk.step_close_and_open),
    ("sign-out", Walk.step_sign_out),
    ("quit", Walk.step_quit),
    ("screenshots", Walk.step_screenshots),
]


def xpath_text(text):
    if "'" not in text:
        return f"'{text}'"
    return "concat(" + ", \"'\", ".join(f"'{part}'" for part in text.split("'")) + ")"


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--screenshots")
    parser.add_argument("--skip", default="", help="comma-separated steps not to run")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    skip = {s.strip() for s in args.skip.split(",") if s.strip()}
    names = [name for name, _ in STEPS]
    unknown = skip - set(names)
    if unknown:
        print(f"e2e: unknown steps to skip: {sorted(unknown)}", flush=True)

    passed = failed = 0
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    walk = None
    try:
        walk = Walk(args)
        walk.set_up()
        print(f"# program {walk.program}; service {walk.service.origin}; screenshots in {walk.shots}", flush=True)
        for name, step in STEPS:
            if name in skip:
                print(f"skip {name}", flush=True)
                continue
            started = time.monotonic()
            try:
                step(walk)
                passed += 1
                print(f"ok   {name} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception as error:  # noqa: BLE001
                failed += 1
                print(f"FAIL {name} ({time.monotonic() - started:.1f} s): {type(error).__name__}: {error}", flush=True)
                if not isinstance(error, StepFailed):
                    traceback.print_exc(limit=4, file=sys.stdout)
                walk.on_failure(name)
            reap_orphans()
            if walk.session is not None and not walk.program_alive():
                try:
                    walk.recover()
                except Exception as error:  # noqa: BLE001
                    print(f"# could not start the program again: {error}", flush=True)
    except KeyboardInterrupt:
        print("e2e: interrupted", flush=True)
        failed += 1
    except Exception as error:  # noqa: BLE001
        print(f"FAIL set-up: {type(error).__name__}: {error}", flush=True)
        traceback.print_exc(limit=4, file=sys.stdout)
        failed += 1
    finally:
        if walk is not None:
            if failed:
                print_tail(os.path.join(walk.runs, "program.log"), "program output")
            walk.tear_down()
    print(f"e2e: {passed} passed, {failed} failed", flush=True)
    return 1 if failed else 0


def print_tail(path, what, lines=25):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            tail = f.read().splitlines()[-lines:]
    except FileNotFoundError:
        return
    print(f"# last lines of the {what}:", flush=True)
    for line in tail:
        print(f"#   {line}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
