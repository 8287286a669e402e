"""Time helper of the product family."""
from datetime import datetime


def get_time():
    """The current local time, to the microsecond."""
    return datetime.now()
