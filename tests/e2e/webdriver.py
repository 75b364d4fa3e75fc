"""A small W3C WebDriver client for WebKitWebDriver, on urllib alone.

    driver = Driver.start(env=...)            # WebKitWebDriver on a free port
    session = driver.new_session(binary, ["--automation"])
    session.find("button.primary").click()
    session.close(); driver.stop()

Every command fails with WebDriverError carrying the protocol's error code
and message. Waits poll with a deadline; nothing sleeps for a fixed time.
"""
import base64
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

import processes

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, code, message, status=None):
        super().__init__(f"{code}: {message}")
        self.code = code
        self.message = message
        self.status = status


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_until(predicate, deadline_s=10.0, interval_s=0.1, what="condition"):
    """Polls `predicate` until it returns a true value, which is returned."""
    end = time.monotonic() + deadline_s
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except WebDriverError as error:
            last_error = error
        if time.monotonic() > end:
            detail = f" (last error: {last_error})" if last_error else ""
            raise TimeoutError(f"timed out after {deadline_s:g} s waiting for {what}{detail}")
        time.sleep(interval_s)


class Driver:
    """The WebKitWebDriver process; owns it and stops it."""

    def __init__(self, process, port, log_path):
        self.process = process
        self.port = port
        self.base = f"http://127.0.0.1:{port}"
        self.log_path = log_path

    @classmethod
    def start(cls, env=None, log_path=os.devnull, binary="WebKitWebDriver"):
        port = free_port()
        log = open(log_path, "ab")
        process = subprocess.Popen([binary, f"--port={port}"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT)
        log.close()
        driver = cls(process, port, log_path)
        try:
            wait_until(driver._ready, 15.0, what="WebKitWebDriver to listen")
        except Exception:
            driver.stop()
            raise
        return driver

    def _ready(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver ended with code {self.process.returncode}")
        try:
            return self.request("GET", "/status").get("ready", True)
        except (OSError, WebDriverError):
            return False

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                payload = response.read()
        except urllib.error.HTTPError as error:
            payload = error.read()
            try:
                value = json.loads(payload).get("value", {})
            except ValueError:
                raise WebDriverError("unknown error", payload.decode(errors="replace"), error.code)
            raise WebDriverError(value.get("error", "unknown error"), value.get("message", ""), error.code)
        return json.loads(payload).get("value") if payload else None

    def new_session(self, binary, args=(), timeout=60):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.request("POST", "/session", caps, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))

    def stop(self):
        processes.stop(self.process, "WebKitWebDriver")


class Element:
    def __init__(self, session, ident):
        self.session = session
        self.id = ident

    def _cmd(self, method, what, body=None):
        return self.session.cmd(method, f"/element/{self.id}/{what}", body)

    def as_arg(self):
        return {ELEMENT_KEY: self.id}

    def click(self):
        self._cmd("POST", "click", {})
        return self

    def clear(self):
        self._cmd("POST", "clear", {})
        return self

    def type(self, text):
        self._cmd("POST", "value", {"text": text})
        return self

    @property
    def text(self):
        return self._cmd("GET", "text")

    def attribute(self, name):
        return self._cmd("GET", f"attribute/{name}")

    def prop(self, name):
        return self._cmd("GET", f"property/{name}")

    @property
    def enabled(self):
        return self._cmd("GET", "enabled")

    @property
    def displayed(self):
        return self._cmd("GET", "displayed")

    @property
    def rect(self):
        return self._cmd("GET", "rect")

    def find(self, css):
        value = self._cmd("POST", "element", {"using": "css selector", "value": css})
        return Element(self.session, value[ELEMENT_KEY])

    def find_all(self, css):
        values = self._cmd("POST", "elements", {"using": "css selector", "value": css})
        return [Element(self.session, v[ELEMENT_KEY]) for v in values]


class Session:
    def __init__(self, driver, ident, capabilities):
        self.driver = driver
        self.id = ident
        self.capabilities = capabilities

    def cmd(self, method, path, body=None, timeout=60):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout)

    # Elements
    def find(self, css):
        value = self.cmd("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, value[ELEMENT_KEY])

    def find_all(self, css):
        values = self.cmd("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, v[ELEMENT_KEY]) for v in values]

    def find_xpath(self, xpath):
        value = self.cmd("POST", "/element", {"using": "xpath", "value": xpath})
        return Element(self, value[ELEMENT_KEY])

    def wait_for(self, css, deadline_s=10.0):
        return wait_until(lambda: self.find(css), deadline_s, what=f"element {css!r}")

    def active_element(self):
        value = self.cmd("GET", "/element/active")
        return Element(self, value[ELEMENT_KEY])

    # Scripts
    @staticmethod
    def _args(args):
        return [a.as_arg() if isinstance(a, Element) else a for a in args]

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": self._args(args)})

    def execute_async(self, script, *args, timeout=30):
        """`script` ends by calling arguments[arguments.length - 1] with its result."""
        return self.cmd("POST", "/execute/async", {"script": script, "args": self._args(args)},
                        timeout=timeout + 10)

    def set_timeouts(self, script_ms=30000, page_load_ms=30000, implicit_ms=0):
        self.cmd("POST", "/timeouts", {"script": script_ms, "pageLoad": page_load_ms,
                                       "implicit": implicit_ms})

    # In-view dialogs: alert, confirm, prompt
    def alert_text(self):
        return self.cmd("GET", "/alert/text")

    def alert_send_text(self, text):
        self.cmd("POST", "/alert/text", {"text": text})

    def alert_accept(self):
        self.cmd("POST", "/alert/accept", {})

    def alert_dismiss(self):
        self.cmd("POST", "/alert/dismiss", {})

    def wait_for_alert(self, deadline_s=10.0):
        return wait_until(lambda: self._alert_or_none(), deadline_s, what="an in-view dialog")

    def _alert_or_none(self):
        try:
            return self.alert_text() or " "
        except WebDriverError as error:
            if error.code == "no such alert":
                return None
            raise

    # Window and page
    @property
    def title(self):
        return self.cmd("GET", "/title")

    @property
    def url(self):
        return self.cmd("GET", "/url")

    def window_rect(self):
        return self.cmd("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self.cmd("POST", "/window/rect", rect)

    def screenshot(self, path):
        data = base64.b64decode(self.cmd("GET", "/screenshot"))
        with open(path, "wb") as out:
            out.write(data)
        return path

    def refresh(self):
        self.cmd("POST", "/refresh", {})

    def close(self):
        try:
            self.cmd("DELETE", "", timeout=20)
        except (WebDriverError, OSError):
            pass
