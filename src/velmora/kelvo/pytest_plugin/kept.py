"""What the plugin's threads and waits use from the standard library, kept
when the plugin is imported, before any test runs: a test may replace what
`threading`, `queue` or `time` offer."""
import queue
import threading
import time

Thread = threading.Thread
Event = threading.Event
Condition = threading.Condition
Lock = threading.Lock
SimpleQueue = queue.SimpleQueue
current_thread = threading.current_thread
monotonic = time.monotonic
