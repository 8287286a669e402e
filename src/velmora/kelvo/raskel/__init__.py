"""Report elements: raskel."""
