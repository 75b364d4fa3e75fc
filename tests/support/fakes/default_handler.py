#!/usr/bin/python3
"""A stand-in for the desktop's default programs for web addresses and folders.

Writes, into a private XDG data folder (and config folder, whose mimeapps.list
takes precedence over the system's), two desktop entries and the mimeapps.list
that makes them the defaults for x-scheme-handler/http, x-scheme-handler/https
and inode/directory. Each entry's Exec appends its argument, one line per
launch, to the log file, prefixed with the entry's role ("browser" or
"files") and a tab. A program started with that XDG_DATA_HOME /
XDG_CONFIG_HOME and opening a URL through GIO's default handler thus leaves a
line in the log instead of a browser window.

    default_handler.py --data-home DIR [--config-home DIR] --log FILE

Nothing keeps running: the entries are files, the launches short-lived
processes (reap them: GIO's launches are orphaned on purpose).
"""
import argparse
import os
import stat

ROLES = {
    "browser": ("velnor-fake-browser.desktop", ["x-scheme-handler/http", "x-scheme-handler/https"]),
    "files": ("velnor-fake-files.desktop", ["inode/directory"]),
}


def install(data_home, log_path, config_home=None):
    applications = os.path.join(data_home, "applications")
    os.makedirs(applications, exist_ok=True)
    open(log_path, "a").close()
    defaults = []
    for role, (desktop_name, mime_types) in ROLES.items():
        script = os.path.join(applications, f"velnor-fake-{role}.sh")
        with open(script, "w", encoding="utf-8") as out:
            out.write("#!/bin/sh\n")
            out.write(f"printf '{role}\\t%s\\n' \"$1\" >> '{log_path}'\n")
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        with open(os.path.join(applications, desktop_name), "w", encoding="utf-8") as out:
            out.write("[Desktop Entry]\n"
                      "Type=Application\n"
                      f"Name=Velnor fake {role}\n"
                      f"Exec={script} %u\n"
                      "NoDisplay=true\n"
                      f"MimeType={';'.join(mime_types)};\n")
        defaults += [f"{mime}={desktop_name}" for mime in mime_types]
    mimeapps = "[Default Applications]\n" + "\n".join(defaults) + "\n"
    targets = [os.path.join(applications, "mimeapps.list")]
    if config_home:
        os.makedirs(config_home, exist_ok=True)
        targets.append(os.path.join(config_home, "mimeapps.list"))
    for target in targets:
        with open(target, "w", encoding="utf-8") as out:
            out.write(mimeapps)


def read_log(log_path):
    """The launches so far, as (role, argument) pairs, oldest first."""
    try:
        with open(log_path, encoding="utf-8") as log:
            lines = log.read().splitlines()
    except FileNotFoundError:
        return []
    return [tuple(line.split("\t", 1)) for line in lines if "\t" in line]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data-home", required=True)
    parser.add_argument("--config-home")
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    install(args.data_home, args.log, args.config_home)


if __name__ == "__main__":
    main()
