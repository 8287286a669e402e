"""Report elements: zindo."""
