"""Memory growth of repeated calls, measured with tracemalloc."""
import gc
import tracemalloc


def growth_in_bytes(calls, rounds=2000, warmup=None):
    """Bytes still allocated after `rounds` runs of every call (a callable or a list of them).

    A first `warmup` runs (as many as `rounds` unless given) happen under
    tracing too and are not counted: some of the interpreter's own caches
    (datetime's among them) fill up once after tracing starts. A leak grows
    again in the measured runs."""
    if callable(calls):
        calls = [calls]
    tracemalloc.start()
    try:
        for window in (rounds if warmup is None else warmup, rounds):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(window):
                for call in calls:
                    call()
            gc.collect()
            after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return after - before
