"""Report elements: vantor."""
