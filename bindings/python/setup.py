"""The package's version is the library's: the VERSION of project() in the
repository's CMakeLists.txt, or, when built from a source archive, the one
its PKG-INFO recorded. Everything else is in pyproject.toml."""

import os
import re

from setuptools import setup

HERE = os.path.dirname(os.path.abspath(__file__))


def library_version():
    cmake = os.path.join(HERE, "..", "..", "CMakeLists.txt")
    if os.path.exists(cmake):
        with open(cmake) as f:
            m = re.search(r"^project\(kelvarin-usbip\s+VERSION\s+([0-9.]+)", f.read(), re.M)
        if m:
            return m.group(1)
    pkg_info = os.path.join(HERE, "PKG-INFO")
    if os.path.exists(pkg_info):
        with open(pkg_info) as f:
            m = re.search(r"^Version:\s*(\S+)", f.read(), re.M)
        if m:
            return m.group(1)
    raise RuntimeError("no library version: neither ../../CMakeLists.txt nor PKG-INFO")


setup(version=library_version())
