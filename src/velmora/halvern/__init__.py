"""Halvern: the test-management tools of the velmora product family."""
