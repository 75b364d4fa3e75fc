#!/usr/bin/python3
"""Checks of the installed form of Velnor Drive, run by CTest.

    package_test.py validate SOURCE_DIR
        the desktop entry and the AppStream metadata pass their validators and
        name the program the way the manifest does
    package_test.py package SOURCE_DIR BUILD_DIR
        builds the Debian package from the build folder into
        BUILD_DIR/packaging/test-package: its fields, its file list (the
        program, the entry, the metadata, the icons and Debian's two files)
        and lintian without errors
    package_test.py installed SOURCE_DIR BUILD_DIR
        unpacks that package into a scratch root and starts the program from
        there, with the source and build folders hidden from it: the window
        appears with the entry's class and the theme's icon, the tray shows
        the theme's icon, the page is drawn; started without the installed
        theme, window and tray fall back to the embedded image

The last one needs scripts/with-desktop.sh (a display).
"""
import configparser
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

DEADLINE_S = 60
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print(f"FAIL: {message}", flush=True)
    return condition


def finish():
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    print("all checks passed", flush=True)
    return 0


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def manifest(source):
    with open(os.path.join(source, "manifest", "app.json"), encoding="utf-8") as f:
        return json.load(f)


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def packaging_file(source, suffix):
    return os.path.join(source, "packaging", manifest(source)["identifier"] + suffix)


# ---- validate ----------------------------------------------------------------

def validate(source):
    app = manifest(source)
    ident = app["identifier"]
    entry_path = packaging_file(source, ".desktop")
    meta_path = packaging_file(source, ".metainfo.xml")

    result = run(["desktop-file-validate", entry_path])
    print(result.stdout + result.stderr, end="")
    errors = [l for l in (result.stdout + result.stderr).splitlines() if "error:" in l]
    check(result.returncode == 0 and not errors, f"desktop-file-validate reports errors: {errors}")

    result = run(["appstreamcli", "validate", "--no-net", "--explain", meta_path])
    print(result.stdout + result.stderr, end="")
    errors = [l for l in result.stdout.splitlines() if l.startswith("E:")]
    check(not errors, f"appstreamcli reports errors: {errors}")

    entry = desktop_entry(entry_path)
    expected = {"Type": "Application", "Name": app["productName"], "Exec": "velnor-drive", "Icon": ident,
                "Terminal": "false", "StartupNotify": "true", "StartupWMClass": ident}
    for key, value in expected.items():
        check(entry.get(key) == value, f"desktop entry {key}={entry.get(key)!r}, expected {value!r}")

    root = ET.parse(meta_path).getroot()
    check(root.get("type") == "desktop-application", "metainfo is not a desktop-application")
    check(root.findtext("id") == ident, f"metainfo id {root.findtext('id')!r}")
    check(root.findtext("name") == app["productName"], f"metainfo name {root.findtext('name')!r}")
    check(root.findtext("metadata_license") == "CC0-1.0", "metadata licence is not CC0-1.0")
    check(root.find("project_license") is None, "metainfo claims a project licence the project does not state")
    launchable = root.find("launchable")
    check(launchable is not None and launchable.get("type") == "desktop-id"
          and launchable.text == os.path.basename(entry_path), "metainfo's launchable is not the desktop entry")
    check(root.find("content_rating") is not None, "metainfo has no content rating")
    releases = root.findall("releases/release")
    check(bool(releases) and releases[0].get("version") == app["version"],
          f"newest release is not the manifest's version {app['version']}")
    return finish()


# ---- package -----------------------------------------------------------------

def package_dir(build):
    return os.path.join(build, "packaging", "test-package")


def deb_path(source, build):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    return os.path.join(package_dir(build), f"velnor-drive_{manifest(source)['version']}_{arch}.deb")


def expected_files(source):
    ident = manifest(source)["identifier"]
    icons = [f"usr/share/icons/hicolor/{size}/apps/{ident}.png" for size in ("32x32", "128x128", "128x128@2")]
    return {"usr/bin/velnor-drive", f"usr/share/applications/{ident}.desktop",
            f"usr/share/metainfo/{ident}.metainfo.xml", "usr/share/doc/velnor-drive/copyright",
            "usr/share/doc/velnor-drive/changelog.gz", *icons}


def package(source, build):
    out = package_dir(build)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    result = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out])
    print(result.stdout + result.stderr, end="")
    deb = deb_path(source, build)
    if not check(result.returncode == 0 and os.path.isfile(deb), f"cpack made no {deb}"):
        return finish()

    fields = {}
    for name in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Section", "Description"):
        fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.strip()
    print("\n".join(f"{k}: {v}" for k, v in fields.items()))
    check(fields["Package"] == "velnor-drive", f"package name {fields['Package']!r}")
    check(fields["Version"] == manifest(source)["version"], f"version {fields['Version']!r}")
    check(fields["Architecture"] == run(["dpkg", "--print-architecture"]).stdout.strip(), "architecture")
    # From dpkg-shlibdeps: the libraries the program links, and the two it opens on demand.
    depends = [d.strip().split()[0] for d in fields["Depends"].split(",") if d.strip()]
    for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libssl3"):
        check(library in depends, f"Depends lacks {library}: {fields['Depends']}")
    check(all(re.search(r"\(>= [^)]+\)", d) for d in fields["Depends"].split(",") if "libcurl4" in d or
              "libssl3" in d), f"the on-demand libraries carry no version: {fields['Depends']}")

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files, dirs, modes = set(), set(), {}
    for line in listing:
        parts = line.split(None, 5)
        mode, owner, path = parts[0], parts[1], parts[5].split(" -> ")[0]
        path = path[2:] if path.startswith("./") else path
        path = path.rstrip("/")
        check(owner == "root/root", f"{path} is owned by {owner}")
        if mode.startswith("d"):
            dirs.add(path)
        else:
            files.add(path)
            modes[path] = mode
    wanted = expected_files(source)
    check(files == wanted, f"package files: extra {sorted(files - wanted)}, missing {sorted(wanted - files)}")
    needed_dirs = {""}
    for path in wanted:
        while "/" in path:
            path = path.rsplit("/", 1)[0]
            needed_dirs.add(path)
    check(dirs <= needed_dirs, f"empty folders in the package: {sorted(dirs - needed_dirs)}")
    for path, mode in modes.items():
        want = "-rwxr-xr-x" if path == "usr/bin/velnor-drive" else "-rw-r--r--"
        check(mode == want, f"{path} has mode {mode}, expected {want}")

    scratch = tempfile.mkdtemp(prefix="velnor-deb-")
    try:
        run(["dpkg-deb", "-x", deb, scratch])
        kind = run(["file", "-b", os.path.join(scratch, "usr/bin/velnor-drive")]).stdout
        check("ELF" in kind and "not stripped" not in kind, f"the program is not a stripped ELF: {kind.strip()}")
        # Run from anywhere: the program may not even name the folders it was built in.
        with open(os.path.join(scratch, "usr/bin/velnor-drive"), "rb") as f:
            binary = f.read()
        for tree in {source, build, os.path.realpath(source), os.path.realpath(build)}:
            check(tree.encode() not in binary, f"the packaged program names {tree}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    result = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb])
    print(result.stdout + result.stderr, end="")
    errors = [l for l in result.stdout.splitlines() if l.startswith("E:")]
    check(not errors and result.returncode == 0, f"lintian reports errors: {errors}")
    return finish()


# ---- installed ---------------------------------------------------------------

def wait_for(ready, deadline_s=DEADLINE_S):
    end = time.monotonic() + deadline_s
    while True:
        value = ready()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.1)


class PrivateBus:
    """A session bus of the test's own, with nothing started on demand."""

    def __init__(self, folder):
        os.makedirs(os.path.join(folder, "services"))
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                    f'<busconfig><type>session</type><listen>unix:dir={folder}</listen>'
                    f'<servicedir>{folder}/services</servicedir>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        self.process = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config],
                                        stdout=subprocess.PIPE, text=True)
        self.address = self.process.stdout.readline().strip()

    def stop(self):
        stop(self.process)


def stop(process):
    if process and process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def hide_trees_prefix(trees):
    """A command prefix that runs the program in a mount namespace of its own
    where each folder of `trees` is an empty tmpfs; None where that is not permitted."""
    probe = run(["unshare", "-m", "true"])
    if probe.returncode != 0:
        print(f"NOTE: unshare -m is not permitted here ({probe.stderr.strip()}); "
              "the source and build folders stay visible to the program", flush=True)
        return None
    hidden = []
    for tree in sorted({os.path.realpath(t) for t in trees if os.path.isdir(t)}):
        if not any(tree == h or tree.startswith(h + "/") for h in hidden):
            hidden.append(tree)
    mounts = " && ".join(f"mount -t tmpfs -o size=1m,mode=0755 velnor-hidden '{t}'" for t in hidden)
    return ["unshare", "-m", "sh", "-c", mounts + ' && exec "$@"', "hide-trees"]


def x_window(pid, title):
    result = run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", f"^{re.escape(title)}$"])
    ids = result.stdout.split()
    return ids[0] if ids else None


def wm_class(window):
    text = run(["xprop", "-id", window, "WM_CLASS"]).stdout
    return re.findall(r'"([^"]*)"', text)


def wm_icon_sizes(window):
    """The sizes of the images in the window's _NET_WM_ICON."""
    text = run(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"]).stdout
    if "=" not in text:
        return []
    numbers = [int(n, 0) for n in text.split("=", 1)[1].replace(",", " ").split()]
    sizes, i = [], 0
    while i + 1 < len(numbers):
        width, height = numbers[i], numbers[i + 1]
        sizes.append((width, height))
        i += 2 + width * height
    return sizes


def theme_lookup(search_path, name, size):
    """The file the hicolor theme gives for `name` at `size` with this search path, or None."""
    script = ("import sys, gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk\n"
              "t = Gtk.IconTheme.new(); t.set_search_path(sys.argv[1].split(':'))\n"
              "i = t.lookup_icon(sys.argv[2], int(sys.argv[3]), 0)\n"
              "print(i.get_filename() if i else '')\n")
    result = run([sys.executable, "-c", script, ":".join(search_path), name, str(size)])
    return result.stdout.strip() or None


PROBE = r"""
(async () => {
  while (!document.querySelector('input[type=password]')) await new Promise(r => setTimeout(r, 50));
  window.webkit.messageHandlers.velnorProbe.postMessage({ drawn: true });
})();
"""


def start_installed(source, build, root, data_dirs, label):
    """One run of the unpacked program: window, class, icons, tray, page, then "Esci"."""
    sys.path.insert(0, os.path.join(source, "tests", "support", "fakes"))
    from gi.repository import Gio  # noqa: E402
    import tray as tray_fake  # noqa: E402

    app = manifest(source)
    ident = app["identifier"]
    entry = desktop_entry(os.path.join(root, "usr/share/applications", ident + ".desktop"))
    outcome = {}
    work = tempfile.mkdtemp(prefix="velnor-installed-")
    bus = watcher = program = None
    try:
        bus = PrivateBus(os.path.join(work, "bus"))
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("XDG_", "DBUS_SESSION_BUS_ADDRESS", "HOME", "VELNOR_", "DESKTOP_STARTUP_ID"))}
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        watcher = subprocess.Popen([sys.executable, os.path.join(source, "tests/support/fakes/status_notifier_watcher.py"),
                                    "--log", os.path.join(work, "watcher.log")], env=env,
                                   stdout=subprocess.PIPE, text=True)
        check(watcher.stdout.readline().strip() == "ready", "the tray host did not start")

        home = os.path.join(work, "home")
        for sub in (".local/share", ".cache", ".config"):
            os.makedirs(os.path.join(home, sub))
        with open(os.path.join(work, "probe.js"), "w") as f:
            f.write(PROBE)
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local/share"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache"), "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_DATA_DIRS": ":".join(data_dirs), "VELNOR_TEST_PROBE": os.path.join(work, "probe.js"),
                    "WEBKIT_DISABLE_COMPOSITING_MODE": "1", "NO_AT_BRIDGE": "1", "PATH": "/usr/bin:/bin"})
        prefix = hide_trees_prefix([source, build, os.path.join(source, "web", "node_modules")]) or []
        out = open(os.path.join(work, "stdout"), "w")
        err = open(os.path.join(work, "stderr"), "w")
        program = subprocess.Popen(prefix + [os.path.join(root, "usr/bin", entry["Exec"].split()[0])],
                                   env=env, cwd=work, stdout=out, stderr=err)

        window = wait_for(lambda: x_window(program.pid, app["productName"]))
        if check(window, f"{label}: the window \"{app['productName']}\" did not appear"):
            classes = wm_class(window)
            check(classes == [entry["StartupWMClass"]] * 2,
                  f"{label}: WM_CLASS {classes}, the entry's StartupWMClass {entry['StartupWMClass']!r}")
            outcome["icon_sizes"] = wait_for(lambda: wm_icon_sizes(window), 10)

        def drawn():
            with open(os.path.join(work, "stdout")) as f:
                return any(line.startswith("probe: ") and '"drawn"' in line for line in f)
        check(wait_for(drawn), f"{label}: the page was not drawn")

        connection = Gio.DBusConnection.new_for_address_sync(
            bus.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        tray = tray_fake.Tray(connection)
        try:
            item = tray.wait_for_item(DEADLINE_S)
            props = tray.props(item)
            outcome["tray_icon_name"] = props.get("IconName")
            outcome["tray_pixmaps"] = [(w, h) for w, h, _ in props.get("IconPixmap", [])]
            tray.click("Esci", item)
            program.wait(DEADLINE_S)
            check(program.returncode == 0, f"{label}: \"Esci\" ended the program with {program.returncode}")
        except (tray_fake.TrayError, subprocess.TimeoutExpired) as error:
            check(False, f"{label}: tray: {error}")
        connection.close_sync(None)
        out.close()
        err.close()
        with open(os.path.join(work, "stderr")) as f:
            stderr = f.read()
        warnings = [l for l in stderr.splitlines() if "-CRITICAL **" in l or "-WARNING **" in l]
        check(not warnings, f"{label}: GLib warnings on stderr: {warnings}")
        if failures:
            print(f"--- {label}: the program's stderr\n{stderr}", flush=True)
    finally:
        stop(program)
        stop(watcher)
        if bus:
            bus.stop()
        shutil.rmtree(work, ignore_errors=True)
    return outcome


def installed(source, build):
    deb = deb_path(source, build)
    if not os.path.isfile(deb):
        print(f"no package at {deb}: the package test makes it", flush=True)
        return 1
    # The program's web processes outlive it by a moment; they are reaped here.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    ident = manifest(source)["identifier"]
    root = tempfile.mkdtemp(prefix="velnor-root-")
    try:
        result = run(["dpkg-deb", "-x", deb, root])
        check(result.returncode == 0, f"dpkg-deb -x: {result.stderr}")
        system_dirs = ["/usr/local/share", "/usr/share"]

        # The name resolves in the installed theme, at the bundle's sizes.
        search = [os.path.join(root, "usr/share/icons")] + [d + "/icons" for d in system_dirs]
        for size in (32, 128, 256):
            found = theme_lookup(search, ident, size)
            check(found and found.startswith(root + "/"), f"icon {ident} at {size} resolves to {found}")

        themed = start_installed(source, build, root, [os.path.join(root, "usr/share")] + system_dirs, "installed")
        print(f"installed: {themed}", flush=True)
        sizes = {w for w, _ in themed.get("icon_sizes", [])}
        check({32, 128} <= sizes, f"installed: the window's icon is not the theme's (sizes {sorted(sizes)})")
        check(themed.get("tray_icon_name") == ident,
              f"installed: the tray's IconName is {themed.get('tray_icon_name')!r}, expected {ident!r}")
        check(themed.get("tray_pixmaps") == [(32, 32)], "installed: the tray lost its embedded image")

        if theme_lookup([d + "/icons" for d in system_dirs], ident, 32):
            print("NOTE: this machine's own theme has the icon (the package is installed); "
                  "the fallback run is left out", flush=True)
        else:
            plain = start_installed(source, build, root, system_dirs, "without the theme's icon")
            print(f"without the theme's icon: {plain}", flush=True)
            check([s for s in plain.get("icon_sizes", [])] == [(32, 32)],
                  f"fallback: the window's icon is not the embedded 32x32 ({plain.get('icon_sizes')})")
            check(plain.get("tray_icon_name") == "", f"fallback: the tray names {plain.get('tray_icon_name')!r}")
            check(plain.get("tray_pixmaps") == [(32, 32)], "fallback: the tray has no embedded image")
    finally:
        shutil.rmtree(root, ignore_errors=True)
        end = time.monotonic() + 20
        try:
            while time.monotonic() < end:
                pid, _ = os.waitpid(-1, os.WNOHANG)
                if pid == 0:
                    time.sleep(0.1)
        except ChildProcessError:
            pass
    return finish()


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    command, source = argv[1], os.path.abspath(argv[2])
    if command == "validate":
        return validate(source)
    build = os.path.abspath(argv[3])
    if command == "package":
        return package(source, build)
    if command == "installed":
        if not os.environ.get("DISPLAY"):
            print("needs a display: run under scripts/with-desktop.sh", flush=True)
            return 1
        return installed(source, build)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
