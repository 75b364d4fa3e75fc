"""Ending the suite's own child processes: politely first, then for sure.
Every child is waited for, since nothing else on this machine reaps it."""

import subprocess


def stop(process, name="process", deadline_s=10):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(deadline_s)
    except subprocess.TimeoutExpired:
        print(f"# {name} did not end on SIGTERM; killing it", flush=True)
        process.kill()
        process.wait()
