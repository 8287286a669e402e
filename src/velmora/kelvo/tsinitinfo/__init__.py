"""Report elements: tsinitinfo."""
