"""Report elements: orvotree. `OrvoTree` is the automation-tree block of a
testsuite's init information."""
from velmora.kelvo.infoelement import (InfoElement, extended_with, fresh_field, instance_field,
                                       text_fields)
from velmora.kelvo.tsinitinfo.orvotree.orvobundle import OrvoBundle


def _bundle(pair, _key=None):
    """The package element of a (name, version) pair."""
    name, version = pair
    return OrvoBundle(name=name, version=version)


class OrvoTree(InfoElement):
    """The automation tree a job ran from: its `path`, `version` and the
    packages loaded in it, in arrival order (a package given twice is listed
    twice).

    `set_args` takes "path" and "version" (texts) and "packages" (a list of
    (name, version) pairs, added as by `add_packages`).
    """

    _rows = (
        instance_field("tag", "orvo", shown=False),
        *text_fields("path", "version", on_instance=True),
        fresh_field("packages", list, key=list, apply=extended_with(_bundle)),
    )

    def add_packages(self, packages):
        """Adds one package element per (name, version) pair; a pair of another
        shape fails the call before any package is added."""
        self.packages.extend([_bundle(pair) for pair in packages])
