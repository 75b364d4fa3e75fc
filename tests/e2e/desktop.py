"""The X side of the walk: windows, keyboard, pointer and clipboard, through
xdotool, xclip, ImageMagick's import and a few calls into libX11."""
import ctypes
import ctypes.util
import os
import subprocess
import time

from webdriver import wait_until


def run(*args, timeout=10, check=True):
    result = subprocess.run(list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def xdotool(*args, timeout=10, check=True):
    return run("xdotool", *args, timeout=timeout, check=check)


def visible_windows(name_regex="."):
    out = xdotool("search", "--onlyvisible", "--name", name_regex, check=False)
    return [int(w) for w in out.split()]


def window_name(wid):
    return xdotool("getwindowname", str(wid), check=False).strip()


def window_pid(wid):
    out = xdotool("getwindowpid", str(wid), check=False).strip()
    return int(out) if out.isdigit() else None


def window_geometry(wid):
    """(x, y, width, height) of a window, from xdotool's shell output."""
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", str(wid)).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


def wait_for_window(predicate, deadline_s=15.0, what="a window"):
    def find():
        for wid in visible_windows():
            if predicate(wid):
                return wid
        return None
    return wait_until(find, deadline_s, 0.1, what)


def capture_window(wid, path):
    run("import", "-window", str(wid), path, timeout=30)
    return path


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError(f"{path} is not a PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


class Clipboard:
    """Owns the X clipboard with a given text while the block runs."""

    def __init__(self, text):
        self.text = text
        self.process = None

    def __enter__(self):
        # -quiet keeps xclip in the foreground, so it stays our child and we end it.
        self.process = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.process.stdin.write(self.text.encode())
        self.process.stdin.close()
        wait_until(lambda: read_clipboard() == self.text, 5.0, 0.05, "xclip to own the clipboard")
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait(5)


def read_clipboard():
    result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=5)
    return result.stdout.decode(errors="replace") if result.returncode == 0 else None


def clear_clipboard():
    with Clipboard("-"):
        pass


# A window manager's close request (the title bar's close button): a
# WM_PROTOCOLS client message carrying WM_DELETE_WINDOW. There is no window
# manager here, so we send it ourselves.
class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def request_close(wid):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not display:
        raise RuntimeError("cannot open the X display")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.display = display
        event.xclient.window = wid
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event)):
            raise RuntimeError("XSendEvent failed")
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


def drag(from_xy, to_xy, steps=12, while_over=None):
    """Presses the first button at from_xy, moves to to_xy in steps, calls
    while_over() with the button still held over the target, then releases."""
    (x0, y0), (x1, y1) = from_xy, to_xy
    xdotool("mousemove", str(x0), str(y0))
    time.sleep(0.1)
    xdotool("mousedown", "1")
    time.sleep(0.1)
    try:
        for i in range(1, steps + 1):
            xdotool("mousemove", str(x0 + (x1 - x0) * i // steps), str(y0 + (y1 - y0) * i // steps))
            time.sleep(0.05)
        # A last small move lets the target answer the position before the drop.
        xdotool("mousemove", str(x1 + 1), str(y1 + 1))
        time.sleep(0.2)
        if while_over:
            while_over()
    finally:
        xdotool("mouseup", "1")
