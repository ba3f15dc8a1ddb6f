"""The README's example, run as written against the images its own commands make."""
import ast
import pathlib
import re
import subprocess

from conftest import need, run

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def example_blocks(language):
    section = README.read_text().split("\n## Example\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(rf"^```{language}\n(.*?)^```$", section, re.S | re.M)


def test_readme_example_prints_what_the_readme_shows(tmp_path, monkeypatch, capsys):
    for tool in ("truncate", "sfdisk", "mkfs.fat", "mformat", "mcopy", "mtype", "fsck.fat"):
        need(tool)
    [make], [code], [shown] = example_blocks("sh"), example_blocks("python"), example_blocks("text")
    subprocess.run(["bash", "-euo", "pipefail", "-c", make], cwd=tmp_path, check=True, capture_output=True)

    monkeypatch.chdir(tmp_path)
    exec(compile(code, str(README), "exec"), {"__name__": "__main__"})
    assert capsys.readouterr().out == shown

    # The committed write is on the disk as mtools reads it, in a volume fsck.fat finds clean.
    offset = int(re.search(r"disk\.img@@(\d+)", make).group(1))
    name, contents = re.search(r'write_file\("([^"]+)", (b"[^"]*")\)', code).groups()
    assert run("mtype", "-i", f"disk.img@@{offset}", "::" + name, cwd=tmp_path).stdout == ast.literal_eval(contents)
    (tmp_path / "volume.img").write_bytes((tmp_path / "disk.img").read_bytes()[offset:])
    run("fsck.fat", "-n", str(tmp_path / "volume.img"))
