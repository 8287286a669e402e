"""Report elements: initinfo."""
