"""Runs loopguard.curve_probe as the main program.

An extension module cannot be started with ``python -m`` (runpy needs a code object), so this
loads the installed module's shared library under the module name ``__main__``; the module then
runs its script blocks while it loads: it finds the project root (the nearest folder upwards
from the working directory that holds setup.sh), prints it, puts ``<root>/kx4`` and
``<root>/VexalonTest/test_data`` first on the module search path, imports the chart module,
the test-data loader and plotly, shows the test loop's raw signals, rates its whole record and
runs the nonlinearity task on it.

Start it from this folder (or one below it), which holds that layout:

    cd tests/standins && ../../.venv/bin/python run_curve_probe.py
"""

import importlib.util
import sys


def run():
    """Loads loopguard.curve_probe as ``__main__`` and returns the module."""
    origin = importlib.util.find_spec("loopguard.curve_probe").origin
    spec = importlib.util.spec_from_file_location("__main__", origin)
    module = importlib.util.module_from_spec(spec)
    sys.modules["__main__"] = module
    spec.loader.exec_module(module)
    return module


if __name__ == "__main__":
    run()
