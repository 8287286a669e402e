"""Report elements: script."""
