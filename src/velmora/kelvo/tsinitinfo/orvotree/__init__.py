"""Report elements: orvotree. `OrvoTree` is the automation-tree block of a
testsuite's init information."""
from velmora.kelvo.infoelement import InfoElement, copied, plans_nothing_unasked
from velmora.kelvo.tsinitinfo.orvotree.orvobundle import OrvoBundle


class OrvoTree(InfoElement):
    """The automation tree a job ran from: its `path`, `version` and the
    packages loaded in it, in arrival order (a package given twice is listed
    twice).

    `set_args` takes "path" and "version" (texts) and "packages" (a list of
    (name, version) pairs, added as by `add_packages`).
    """

    children = ["path", "version", "packages"]
    args_table = (("path", 0, str), ("version", 0, str), ("packages", 0, list))

    def __init__(self):
        self.tag = "orvo"
        self.path = None
        self.version = None
        self.packages = []

    def add_packages(self, packages):
        """Adds one package element per (name, version) pair; a pair of another
        shape fails the call before any package is added."""
        self.packages.extend(_bundles(packages))

    @plans_nothing_unasked
    def _updates(self, fields):
        updates = copied(self, ("path", "version"), fields)
        if fields.get("packages") is not None:
            bundles = _bundles(fields["packages"])
            updates.append(lambda: self.packages.extend(bundles))
        return updates


def _bundles(packages):
    bundles = []
    for pair in packages:
        name, version = pair
        bundles.append(OrvoBundle(name=name, version=version))
    return bundles
