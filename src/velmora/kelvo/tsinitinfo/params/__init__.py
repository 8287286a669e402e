"""Report elements: params."""
