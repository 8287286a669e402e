"""Report elements: report."""
