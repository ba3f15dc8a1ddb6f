import os
import sys

# The test command puts the freshly built module (and the test-only probe) first on the path.
_build = os.environ.get("KOLVATINE_BUILD_DIR")
if _build and _build not in sys.path:
    sys.path.insert(0, _build)
