"""Report elements: testsuite."""
