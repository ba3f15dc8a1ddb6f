"""scripts/setup installs only what is missing, only as root, and otherwise names the command."""
import os
import pathlib
import subprocess

import pytest

SETUP = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "setup"

# Stand-ins for the package tools: dpkg-query reports every package installed except those
# listed in $STUB/missing, apt-get logs its calls and installs by striking names off that list.
STUBS = {
    "id": 'echo "$STUB_UID"\n',
    "dpkg-query": 'pkg=${!#}\ngrep -qx "$pkg" "$STUB/missing" && exit 1\nprintf "ii "\n',
    "apt-get": 'echo "$*" >> "$STUB/apt.log"\n'
               'if [ "$1" = install ]; then\n'
               '  for p in "$@"; do sed -i "/^$p\\$/d" "$STUB/missing"; done\n'
               'fi\n',
}


def setup_run(stub, uid, *args):
    env = dict(os.environ, STUB=str(stub), STUB_UID=str(uid), PATH=f"{stub / 'bin'}:{os.environ['PATH']}")
    return subprocess.run([str(SETUP), *args], env=env, capture_output=True, text=True)


@pytest.fixture
def stub(tmp_path):
    (tmp_path / "bin").mkdir()
    for name, body in STUBS.items():
        path = tmp_path / "bin" / name
        path.write_text("#!/usr/bin/env bash\n" + body)
        path.chmod(0o755)
    (tmp_path / "apt.log").write_text("")
    return tmp_path


def apt_calls(stub):
    return (stub / "apt.log").read_text().splitlines()


@pytest.mark.parametrize("missing, args, installed", [
    ([], [], None),
    (["mtools", "cc1541"], [], "mtools cc1541"),
    (["clang-19"], [], None),  # the fuzz targets' compiler only when asked for
    (["clang-19", "libgtest-dev"], ["fuzz"], "libgtest-dev clang-19"),
])
def test_root_installs_what_is_missing_once(stub, missing, args, installed):
    (stub / "missing").write_text("".join(p + "\n" for p in missing))
    first = setup_run(stub, 0, *args)
    assert first.returncode == 0, first.stderr
    expected = [] if installed is None else ["update -qq", f"install -y -qq --no-install-recommends {installed}"]
    assert apt_calls(stub) == expected
    again = setup_run(stub, 0, *args)
    assert again.returncode == 0 and apt_calls(stub) == expected  # the second run installs nothing


def test_another_user_is_stopped_with_the_command(stub):
    (stub / "missing").write_text("libgtest-dev\nqemu-utils\n")
    result = setup_run(stub, 1000)
    assert result.returncode == 1 and apt_calls(stub) == []
    assert ("sudo apt-get update && sudo apt-get install -y --no-install-recommends libgtest-dev qemu-utils"
            in result.stderr.splitlines()[-1])
    (stub / "missing").write_text("")
    assert setup_run(stub, 1000).returncode == 0
