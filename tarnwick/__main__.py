"""``python -m tarnwick``: the interactive scrape.

The extension module is created under its package name and then executed with
``__name__`` set to "__main__", which runs its console entry.
"""
import importlib.util


def main() -> None:
    spec = importlib.util.find_spec("tarnwick.gleanwork")
    if spec is None or spec.loader is None:
        raise ImportError("tarnwick.gleanwork is not installed")
    module = importlib.util.module_from_spec(spec)
    module.__name__ = "__main__"
    spec.loader.exec_module(module)


if __name__ == "__main__":
    main()
