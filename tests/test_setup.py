"""dev/setup on a copy of the checkout: what it says without a Python 3.12, and
that it builds the package again only when what the package is built from changed."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent
SOURCES = ["tarnwick", "CMakeLists.txt", "pyproject.toml", "README.md", "dev/setup"]


@pytest.fixture
def checkout(tmp_path):
    """A copy of what dev/setup reads, without a .venv."""
    root = tmp_path / "checkout"
    for name in SOURCES:
        source, target = REPO / name, root / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if source.is_dir():
            shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
        else:
            shutil.copy2(source, target)
    return root


def run_setup(root, env):
    return subprocess.run([str(root / "dev" / "setup"), "--no-apt"], cwd=root, env=env,
                          capture_output=True, text=True, timeout=120)


def test_without_python_312_it_says_how_to_get_one_and_fails(checkout, tmp_path):
    if any(Path(p).exists() for p in ("/usr/bin/python3.12", "/usr/local/bin/python3.12")):
        pytest.skip("this machine has a system-wide Python 3.12")
    bare_bin = tmp_path / "bin"
    bare_bin.mkdir()
    for tool in ("bash", "dirname", "rm", "cat", "cut", "find", "sort", "xargs", "sha256sum", "id", "apt-cache"):
        if found := shutil.which(tool):
            os.symlink(found, bare_bin / tool)
    env = {"PATH": str(bare_bin), "HOME": str(tmp_path / "home")}
    result = run_setup(checkout, env)
    assert result.returncode != 0
    assert "no Python 3.12 found" in result.stderr
    assert "pyenv install 3.12" in result.stderr or "apt-get install python3.12" in result.stderr
    assert "TARNWICK_PYTHON=" in result.stderr
    assert not (checkout / ".venv").exists()


def test_the_package_is_installed_again_only_when_its_sources_change(checkout, tmp_path):
    # A stand-in virtual environment: its python is this test's interpreter,
    # except that pip only notes that it ran.
    venv = checkout / ".venv"
    (venv / "bin").mkdir(parents=True)
    pip_log = tmp_path / "pip.log"
    (venv / "bin" / "python").write_text(
        "#!/bin/sh\n"
        f'if [ "$1" = -m ] && [ "$2" = pip ]; then echo "$*" >> {pip_log}; exit 0; fi\n'
        f'exec {sys.executable} "$@"\n')
    (venv / "bin" / "python").chmod(0o755)
    installed = venv / "lib" / "python3.12" / "site-packages" / "tarnwick"
    installed.mkdir(parents=True)
    (installed / "gleanwork.cpython-312-x86_64-linux-gnu.so").write_bytes(b"")
    env = dict(os.environ, TARNWICK_PYTHON=sys.executable)

    def pip_runs():
        assert run_setup(checkout, env).returncode == 0
        runs = pip_log.read_text().count("install") if pip_log.exists() else 0
        pip_log.unlink(missing_ok=True)
        return runs

    assert pip_runs() == 3  # pip itself, the build tools, the package
    assert pip_runs() == 0
    (checkout / "tarnwick" / "core" / "ref.h").write_text((checkout / "tarnwick/core/ref.h").read_text() + "\n")
    assert pip_runs() == 3
    (checkout / "pyproject.toml").write_text((checkout / "pyproject.toml").read_text() + "\n")
    assert pip_runs() == 3
    assert pip_runs() == 0
    # A stamp with no package behind it does not count.
    (installed / "gleanwork.cpython-312-x86_64-linux-gnu.so").unlink()
    assert pip_runs() == 3
