"""Data structures of the product family."""


class AttrDict(dict):
    """A dict whose values can also be read as attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None
