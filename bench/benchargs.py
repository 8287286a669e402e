"""The command line that the benchmarks share: the description is the first
line of the benchmark's docstring, and --quick picks the small sizes of a
smoke run instead of the full ones."""
import argparse


def command_line(doc, quick_help="a small smoke run"):
    """The benchmark's parser with its --quick option; more may be added."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help=quick_help)
    return parser


def run_size(options):
    """The size that the command line asks for: "quick" or "full", as the
    size tables of the benchmarks name them."""
    return "quick" if options.quick else "full"
