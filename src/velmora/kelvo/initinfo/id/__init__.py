"""Report elements: id."""
