"""Case scripts: a table of named cases, one of which runs per start of the script.

ctest learns the names when the build is configured, from `SCRIPT --list` (one line, the
names separated by ";"), and runs `SCRIPT ARGS... CASE` for each of them.
"""
import sys


def names_line(names):
    """The --list line: the names in their order, separated by ";"."""
    return ";".join(names)


def main(cases, run, argv=None):
    """`--list` prints the names of the cases; any other arguments go to run, whose
    result is the exit status."""
    argv = sys.argv[1:] if argv is None else argv
    if argv == ["--list"]:
        print(names_line(cases))
        return 0
    return run(argv)
