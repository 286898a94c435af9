"""Builds the extension exlatent._core and libexlatent.so with the project's
CMake build (the library's sources are two levels up) and puts both, with
the licence, inside the package."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(exlatent\s+VERSION\s+([0-9.]+)", text)
    if not found:
        raise RuntimeError(f"no project version in {ROOT / 'CMakeLists.txt'}")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "CMakeLists.txt").is_file() or not (ROOT / "src").is_dir():
            raise RuntimeError(f"the exlatent sources are not at {ROOT}: build the package "
                               f"from the project's checkout (pip install ./bindings/python)")
        build = Path(self.build_temp).resolve() / "cmake"
        cmake = os.environ.get("CMAKE", "cmake")
        configure = [cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DEXLATENT_BUILD_TESTS=OFF", "-DEXLATENT_BUILD_CLI=OFF",
                     "-DEXLATENT_BUILD_BINDINGS=ON", f"-DEXLATENT_PYTHON={sys.executable}"]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.check_call(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.check_call([cmake, "--build", str(build), "--target", "exlatent_python",
                               "--parallel", jobs])
        staged = build / "bindings" / "python" / "exlatent"
        target = Path(self.get_ext_fullpath(ext.name))
        built = staged / target.name
        if not built.is_file():
            raise RuntimeError(f"the build made no {built.name} in {staged}: is {sys.executable} "
                               f"the Python that CMake found?")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        shutil.copyfile(staged / "libexlatent.so", target.parent / "libexlatent.so")
        shutil.copyfile(ROOT / "LICENSE", target.parent / "LICENSE")


setup(version=project_version(),
      ext_modules=[Extension("exlatent._core", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      zip_safe=False)
