"""Report elements: orvotree."""
