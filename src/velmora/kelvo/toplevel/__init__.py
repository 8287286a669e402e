"""Report element foundation."""
