"""Memory growth of a repeated call, measured with tracemalloc."""
import gc
import tracemalloc


def growth_in_bytes(call, rounds=2000):
    """Bytes still allocated after `rounds` more calls than a warm-up of the same size."""
    for _ in range(rounds):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            call()
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return after - before
