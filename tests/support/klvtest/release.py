"""What the release tests read of the build."""


def version_facts(path):
    """The version file the build writes: its key=value lines as a dict."""
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
