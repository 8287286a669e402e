"""Helpers of the velmora product family."""
