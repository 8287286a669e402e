"""Report elements: testscriptinitinfo."""
