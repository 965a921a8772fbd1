"""Processes a test starts, and how they end."""
import subprocess

# How long a process asked to end (SIGTERM) has before it is killed.
TERMINATE_WAIT_S = 10


def stop_process(process, wait_s=TERMINATE_WAIT_S):
    """Ends a process that still runs: SIGTERM first, SIGKILL when it has not ended
    within wait_s. Nothing happens to one that has ended."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=wait_s)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def kill_process(process):
    """Kills a process that still runs and waits for it."""
    if process is None or process.poll() is not None:
        return
    process.kill()
    process.wait()


def capture(*args, **kwargs):
    """Runs a program to its end with its output captured as text."""
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def wait_or_kill(process, wait_s, name):
    """Waits for a process's end; one still running after wait_s is killed, and that is
    said. Its exit status."""
    try:
        return process.wait(timeout=wait_s)
    except subprocess.TimeoutExpired:
        print("%s still running after %d s; ended" % (name, wait_s))
        process.kill()
        return process.wait()
