"""PlainRoster.to_xml on long rosters: the element's own to_xml against the
same text built in plain Python (each item's ElementTree text, joined once).

Both grow linearly with the roster; the ratio of the two stays about the same
from the short roster to the long one. A to_xml that adds its texts one by one
grows with the square of the roster and its ratio grows with the length.

Run: PYTHONPATH=src python bench/bench_roster_to_xml.py [--quick]
"""
import time
import xml.etree.ElementTree as ET

from benchargs import command_line, run_size
from velmora.kelvo.toplevel.plainroster import PlainRoster

SIZES = {"full": (10_000, 80_000), "quick": (1_000, 8_000)}


def roster_of(count):
    roster = PlainRoster("item")
    roster.extend(f"value {n}" for n in range(count))
    return roster


def joined_in_python(roster):
    holder = ET.Element("holder")
    roster.generate_dom(holder)
    return "".join(ET.tostring(child, encoding="unicode") for child in holder)


def seconds(function, roster):
    start = time.perf_counter()
    text = function(roster)
    return time.perf_counter() - start, text


def main():
    parser = command_line(__doc__, quick_help="short rosters (smoke run)")
    sizes = SIZES[run_size(parser.parse_args())]
    ratios = []
    for count in sizes:
        roster = roster_of(count)
        own, own_text = seconds(PlainRoster.to_xml, roster)
        reference, reference_text = seconds(joined_in_python, roster)
        assert own_text == reference_text
        ratios.append(own / reference)
        print(f"{count:>7} items: to_xml {own:.3f} s, joined in Python {reference:.3f} s, "
              f"ratio {ratios[-1]:.2f}")
    print(f"the ratio grows {ratios[-1] / ratios[0]:.2f}x from the short roster to the long one "
          f"({sizes[1] // sizes[0]}x the items)")


if __name__ == "__main__":
    main()
