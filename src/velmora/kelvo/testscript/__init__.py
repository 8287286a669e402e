"""Report elements: testscript."""
