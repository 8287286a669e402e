"""Report elements: runinfo."""
