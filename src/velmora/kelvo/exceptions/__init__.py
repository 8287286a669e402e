"""Server faults and validation errors."""
