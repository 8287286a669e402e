"""Report elements: logview."""
