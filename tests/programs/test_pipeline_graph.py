"""The pipeline's graph (KESTRUM_GRAPH=DIR) of real runs, read by Graphviz itself: every file each
program writes is rendered by `dot`, and read back through dot's JSON output. One file follows each
call of the run that changed the pipeline and succeeded, in order; each shows one edge per bind in
force after its call; and the pipelines of cam_scale_encode (camera, scaler, encoder) and of
cam_display (camera, display) have the nodes and attributes their options set. A test that passes
removes its folder."""

import json
import re
import shutil
import stat
import subprocess

import pytest

from conftest import after_calls, run_program
from robustness import FAST, PROGRAMS, program_names

pytestmark = pytest.mark.skipif(shutil.which("dot") is None,
                                reason="Graphviz is not installed (scripts/install-deps.sh installs it)")

# A call that sets attributes, enables or disables, creates or destroys, starts or stops, binds or unbinds.
CHANGING = re.compile(r"^QM_MPI_[A-Z]+_(Set\w*Attr|Set\w*Mode|SetDevBindPipe|SetDeBreathEffect|Enable\w*|Disable\w*"
                      r"|Create\w*|Destroy\w*|Start\w*|Stop\w*|Bind\w*|UnBind\w*)$")
FILE_NAME = re.compile(r"^(\d{3})-(QM_MPI_\w+)\.dot$")
MOD_VENC, MOD_VPSS, MOD_VI, MOD_IVS = 4, 6, 8, 21


def graph_run(tmp_path, name, args=None):
    """A normal run of program `name` with its graphs in a directory of the test's, which the platform
    makes; the run and the directory."""
    program = PROGRAMS[name]
    graphs = tmp_path / "graphs"
    stop = None if program.results is None else after_calls(program.get_call, program.results)
    run = run_program(name, *(args or program.args), env={**FAST, "KESTRUM_GRAPH": str(graphs)}, stop=stop,
                      workdir=tmp_path)
    return run, graphs


def render_all(paths):
    """Has dot draw each file as a PNG picture and write it out as JSON, beside the file, in one run:
    {file: (PNG bytes, the graph as JSON)}. dot must say nothing."""
    out = subprocess.run(["dot", "-Tpng", "-Tjson0", "-O", *map(str, paths)], capture_output=True, text=True)
    assert (out.returncode, out.stderr) == (0, "")
    return {p: (p.with_name(p.name + ".png").read_bytes(), json.loads(p.with_name(p.name + ".json0").read_text()))
            for p in paths}


def read_graph(graph):
    """One graph as dot read it: its label, {node: (box, title, {attribute: value})}, and its edges."""
    objects = graph.get("objects", [])
    box_of = {n: o["label"] for o in objects if o["name"].startswith("cluster_") for n in o.get("nodes", [])}
    nodes = {}
    for o in objects:
        if o["name"].startswith("cluster_"):
            continue
        title, _, rest = o["label"].partition("\\n")
        attrs = dict(line.split(": ", 1) for line in rest.split("\\l") if line)
        nodes[o["name"]] = (box_of.get(o["_gvid"]), title, attrs)
    names = {o["_gvid"]: o["name"] for o in objects}
    edges = {(names[e["tail"]], names[e["head"]]) for e in graph.get("edges", [])}
    return graph["label"], nodes, edges


def read_graph_file(path):
    return read_graph(render_all([path])[path][1])


def port(call, rec, role):
    """The node of a bind port of a traced SYS_Bind or SYS_UnBind."""
    raw = bytes.fromhex(call["recs"][rec])
    mod, dev, chn = (int.from_bytes(raw[i:i + 4], "little", signed=True) for i in (0, 4, 8))
    if mod == MOD_VI:
        return f"vi_dev{dev}_chn{chn}"
    if mod == MOD_VPSS:
        return f"vpss_grp{dev}" if role == "dst" else f"vpss_grp{dev}_chn{chn}"
    return {MOD_VENC: f"venc_chn{chn}", MOD_IVS: f"ivs_chn{chn}"}[mod]


def binds_after_each_change(trace):
    """For each successful call that changed the pipeline, in order: its name and the binds then in
    force (the camera-to-block binds and the display's layer binds)."""
    binds = set()
    out = []
    for c in trace:
        if c["status"] != 0 or not CHANGING.match(c["call"]):
            continue
        if c["call"] in ("QM_MPI_SYS_Bind", "QM_MPI_SYS_UnBind"):
            edge = (port(c, 0, "src"), port(c, 1, "dst"))
            binds = binds | {edge} if c["call"] == "QM_MPI_SYS_Bind" else binds - {edge}
        elif c["call"] in ("QM_MPI_VO_BindLayer", "QM_MPI_VO_UnBindLayer"):
            edge = (f"vo_layer{c['args'][0]}", f"vo_dev{c['args'][1]}")
            binds = binds | {edge} if c["call"] == "QM_MPI_VO_BindLayer" else binds - {edge}
        out.append((c["call"], binds))
    return out


@pytest.mark.parametrize("name", program_names())
def test_every_file_renders_and_shows_the_binds_in_force_after_its_call(name, tmp_path):
    run, graphs = graph_run(tmp_path, name)
    assert run.returncode in (0, 1) and run.stderr in ("", "signal 2\n"), run.stderr
    assert stat.S_IMODE(graphs.stat().st_mode) == 0o700, "made the user's own, closed to others"
    expected = binds_after_each_change(run.trace)
    files = sorted(graphs.iterdir())
    assert [FILE_NAME.match(f.name).groups() for f in files] == [(f"{i:03d}", call)
                                                                 for i, (call, _) in enumerate(expected, 1)]
    rendered = render_all(files)
    for i, (f, (call, binds)) in enumerate(zip(files, expected), 1):
        png, graph = rendered[f]
        assert png.startswith(b"\x89PNG\r\n\x1a\n"), f
        label, nodes, edges = read_graph(graph)
        assert label == f"{i}: after {call}"
        assert edges == binds, f
        assert all(box for box, _, _ in nodes.values()), f
    shutil.rmtree(tmp_path)


def test_cam_scale_encode_shows_camera_scaler_and_encoder_with_the_sizes_of_its_options(tmp_path):
    run, graphs = graph_run(tmp_path, "cam_scale_encode",
                            ["-W", "640", "-H", "360", "-w", "320", "-h", "180", "-c", "5", "-o", "out.h264"])
    assert run.returncode == 0, run.stderr
    binds = sorted(graphs.glob("*-QM_MPI_SYS_Bind.dot"))
    assert len(binds) == 2
    _, nodes, edges = read_graph_file(binds[-1])
    assert edges == {("vi_dev0_chn0", "vpss_grp0"), ("vpss_grp0_chn0", "venc_chn0")}
    assert {n: (box, title) for n, (box, title, _) in nodes.items()} == {
        "vi_dev0": ("VI camera", "VI device 0"),
        "vi_dev0_chn0": ("VI camera", "VI channel 0"),
        "vpss_grp0": ("VPSS scaler", "VPSS group 0"),
        "vpss_grp0_chn0": ("VPSS scaler", "VPSS group 0 channel 0"),
        "venc_chn0": ("VENC encoder", "VENC channel 0"),
    }
    attrs = {n: a for n, (_, _, a) in nodes.items()}
    assert attrs["vi_dev0"] == {"source": "test pattern", "rate": "400 fps", "pipe": "bound", "state": "enabled"}
    assert attrs["vi_dev0_chn0"]["size"] == "640x360"
    assert attrs["vi_dev0_chn0"]["pixel format"] == "NV12"
    assert attrs["vi_dev0_chn0"]["wrap"] == "off"
    assert attrs["vi_dev0_chn0"]["state"] == "enabled"
    assert attrs["vpss_grp0"]["state"] == "started"
    assert attrs["vpss_grp0_chn0"]["size"] == "320x180"
    assert attrs["vpss_grp0_chn0"]["state"] == "enabled"
    assert attrs["venc_chn0"]["codec"] == "H.264"
    assert attrs["venc_chn0"]["size"] == "320x180"
    assert attrs["venc_chn0"]["state"].startswith("receiving")
    # Taken down: the camera device alone is left, disabled.
    _, nodes, edges = read_graph_file(sorted(graphs.glob("*.dot"))[-1])
    assert edges == set()
    assert set(nodes) == {"vi_dev0", "vi_dev0_chn0"}
    assert nodes["vi_dev0"][2]["state"] == "configured, disabled"
    shutil.rmtree(tmp_path)


def test_cam_display_shows_the_camera_and_the_display_layer_bound_to_its_device(tmp_path):
    run, graphs = graph_run(tmp_path, "cam_display", ["-w", "320", "-h", "240", "-l", "1"])
    assert run.returncode == 0, run.stderr
    shown = sorted(graphs.glob("*-QM_MPI_VO_EnableChn.dot"))
    assert len(shown) == 1
    _, nodes, edges = read_graph_file(shown[0])
    assert edges == {("vo_layer1", "vo_dev0")}, "the camera's frames reach the display through the program"
    assert {n: (box, title) for n, (box, title, _) in nodes.items()} == {
        "vi_dev0": ("VI camera", "VI device 0"),
        "vi_dev0_chn0": ("VI camera", "VI channel 0"),
        "vo_dev0": ("VO display", "VO device 0"),
        "vo_layer1": ("VO display", "VO layer 1"),
        "vo_layer1_chn0": ("VO display", "VO layer 1 channel 0"),
    }
    attrs = {n: a for n, (_, _, a) in nodes.items()}
    assert attrs["vi_dev0_chn0"]["size"] == "320x240"
    assert attrs["vo_dev0"]["output"] == "none"
    assert attrs["vo_dev0"]["state"] == "enabled"
    assert attrs["vo_layer1"]["picture"] == "320x240"
    assert attrs["vo_layer1"]["state"] == "enabled"
    assert attrs["vo_layer1_chn0"]["rectangle"] == "320x240 at 0,0"
    assert attrs["vo_layer1_chn0"]["state"] == "enabled"
    shutil.rmtree(tmp_path)


@pytest.mark.parametrize("make, reason", [
    (lambda d: d.write_text("x"), "it is not a directory"),
    (lambda d: (d.mkdir(), d.chmod(0o777)), "users other than its owner may write in it (mode 0777)"),
    (lambda d: (d.mkdir(), d.chmod(0o770)), "users other than its owner may write in it (mode 0770)"),
    (lambda d: ((d.parent / "elsewhere").mkdir(), d.symlink_to(d.parent / "elsewhere")), "it is a symbolic link"),
], ids=["a file", "open to others", "open to its group", "a link"])
def test_a_directory_that_cannot_take_the_graphs_stops_the_start_with_one_line(tmp_path, make, reason):
    graphs = tmp_path / "graphs"
    make(graphs)
    run = run_program("cam_scale_encode", *PROGRAMS["cam_scale_encode"].args,
                      env={"KESTRUM_GRAPH": str(graphs)}, workdir=tmp_path)
    assert run.returncode != 0
    assert run.stderr == f'kestrum: KESTRUM_GRAPH="{graphs}" is not valid: {reason}\n'
    assert (run.trace[0]["call"], run.trace[0]["status_name"]) == ("QM_MPI_SYS_Init", "ERR_CODE_BAD_CONFIG")
    assert not graphs.is_dir() or not any(graphs.iterdir())
    shutil.rmtree(tmp_path)
