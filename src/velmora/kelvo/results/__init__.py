"""Report elements: results."""
