"""The pipeline's graph (KESTRUM_GRAPH=DIR) of real runs, read by Graphviz itself: every file each
program writes is rendered by `dot`, and read back through dot's JSON output. Each run writes into a
folder of its own inside DIR. One file follows each call of the run that changed the pipeline and
succeeded, in order, and a last one QM_MPI_SYS_Exit; each shows one edge per bind in force after its
call; every node stands in the same place in every file, left to right in the order a frame passes
them, the program last; the last graph's arrows carry the frames the summary at exit counts; and the
pipelines of cam_scale_encode (camera, scaler, encoder) and of cam_display (camera, display) have the
nodes and attributes their options set. A test that passes removes its folder."""

import json
import re
import shutil
import stat
import subprocess
from dataclasses import dataclass

import pytest

from conftest import FIGURES, after_calls, ok_count, run_program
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
    makes; the run and the run's folder in the directory."""
    program = PROGRAMS[name]
    graphs = tmp_path / "graphs"
    before = set(graphs.iterdir()) if graphs.exists() else set()
    stop = None if program.results is None else after_calls(program.get_call, program.results)
    run = run_program(name, *(args or program.args), env={**FAST, "KESTRUM_GRAPH": str(graphs)}, stop=stop,
                      workdir=tmp_path)
    made = set(graphs.iterdir()) - before
    assert len(made) == 1, made
    return run, made.pop()


def render_all(paths):
    """Has dot draw each file as a PNG picture and write it out as JSON, beside the file, in one run:
    {file: (PNG bytes, the graph as JSON)}. dot must say nothing."""
    out = subprocess.run(["dot", "-Tpng", "-Tjson0", "-O", *map(str, paths)], capture_output=True, text=True)
    assert (out.returncode, out.stderr) == (0, "")
    return {p: (p.with_name(p.name + ".png").read_bytes(), json.loads(p.with_name(p.name + ".json0").read_text()))
            for p in paths}


def edge_kind(edge):
    """A bind of the platform, an edge within a block (grey), or a call of the program (dashed)."""
    return "program" if edge.get("style") == "dashed" else "within" if edge.get("color") == "gray40" else "bind"


@dataclass
class Graph:
    label: str
    nodes: dict  # {node: (box, title, {attribute: value})}; the boxes' invisible corners left out
    edges: dict  # {kind: {(tail, head)}}
    labels: dict  # {(tail, head): the edge's label}
    places: dict  # {node: (x, y)}: its centre from the picture's left, its top from the picture's top, in points


def read_graph(graph):
    """One graph as dot read it."""
    left, _, _, top = map(float, graph["bb"].split(","))
    objects = graph.get("objects", [])
    box_of = {n: o["label"] for o in objects if o["name"].startswith("cluster_") for n in o.get("nodes", [])}
    nodes, places = {}, {}
    for o in objects:
        if o["name"].startswith("cluster_") or o.get("style") == "invis":
            continue
        title, _, rest = o["label"].partition("\\n")
        attrs = dict(line.split(": ", 1) for line in rest.split("\\l") if line)
        nodes[o["name"]] = (box_of.get(o["_gvid"]), title, attrs)
        x, y = map(float, o["pos"].split(","))
        places[o["name"]] = (round(x - left, 1), top - (y + float(o["height"]) * 72 / 2))
    names = {o["_gvid"]: o["name"] for o in objects}
    edges = {"bind": set(), "within": set(), "program": set()}
    labels = {}
    for e in graph.get("edges", []):
        ends = (names[e["tail"]], names[e["head"]])
        edges[edge_kind(e)].add(ends)
        labels[ends] = e.get("label", "")
    return Graph(graph["label"], nodes, edges, labels, places)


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
    """For each successful call that changed the pipeline, in order: its name, the binds then in
    force, and the display's layers then bound to its device."""
    binds, layers = set(), set()
    out = []
    for c in trace:
        if c["status"] != 0 or not CHANGING.match(c["call"]):
            continue
        if c["call"] in ("QM_MPI_SYS_Bind", "QM_MPI_SYS_UnBind"):
            edge = (port(c, 0, "src"), port(c, 1, "dst"))
            binds = binds | {edge} if c["call"] == "QM_MPI_SYS_Bind" else binds - {edge}
        elif c["call"] in ("QM_MPI_VO_BindLayer", "QM_MPI_VO_UnBindLayer"):
            edge = (f"vo_layer{c['args'][0]}", f"vo_dev{c['args'][1]}")
            layers = layers | {edge} if c["call"] == "QM_MPI_VO_BindLayer" else layers - {edge}
        out.append((c["call"], binds, layers))
    return out


# Each program's nodes in the order a frame passes them, left to right.
ORDER = {
    "cam_scale_encode": ["vi_dev0", "vi_dev0_chn0", "vpss_grp0", "vpss_grp0_chn0", "venc_chn0", "program"],
    "cam_encode_resize": ["vi_dev0", "vi_dev0_chn0", "venc_chn0", "program"],
    "cam_wrap_encode": ["vi_dev0", "vi_dev0_chn0", "venc_chn0", "program"],
    "cam_motion_detect": ["vi_dev0", "vi_dev0_chn0", "ivs_chn0", "program"],
    "cam_display": ["vi_dev0", "vi_dev0_chn0", "program", "vo_layer0_chn0", "vo_layer0", "vo_dev0"],
}


@pytest.mark.parametrize("name", program_names())
def test_every_file_renders_shows_the_binds_in_force_after_its_call_and_keeps_each_node_still(name, tmp_path):
    run, graphs = graph_run(tmp_path, name)
    assert run.returncode in (0, 1) and run.stderr in ("", "signal 2\n"), run.stderr
    assert stat.S_IMODE(graphs.stat().st_mode) == 0o700, "made the user's own, closed to others"
    expected = binds_after_each_change(run.trace)
    assert run.trace[-1]["call"] == "QM_MPI_SYS_Exit" and run.trace[-1]["status"] == 0
    files = sorted(graphs.iterdir())
    assert [FILE_NAME.match(f.name).groups() for f in files] == [
        (f"{i:03d}", call) for i, call in enumerate([call for call, _, _ in expected] + ["QM_MPI_SYS_Exit"], 1)]
    rendered = render_all(files)
    places = {}
    for i, (f, (call, binds, layers)) in enumerate(zip(files, expected), 1):
        png, graph = rendered[f]
        assert png.startswith(b"\x89PNG\r\n\x1a\n"), f
        g = read_graph(graph)
        assert g.label == f"{i}: after {call}"
        assert g.edges["bind"] == binds, f
        assert {e for e in g.edges["within"] if e[1].startswith("vo_dev")} == layers, f
        assert all(box for n, (box, _, _) in g.nodes.items() if n != "program"), f
        for node, place in g.places.items():
            places.setdefault(node, set()).add(place)
    last = read_graph(rendered[files[-1]][1])
    assert last.label == f"{len(files)}: the run's pipeline at QM_MPI_SYS_Exit, and the frames that went along " \
                         "each arrow"
    for node, place in last.places.items():
        places.setdefault(node, set()).add(place)
    # One place for each node in every picture (its top to a point: a node that grows by a line is
    # placed by an estimate of its height); left to right as a frame passes them, the program last but
    # for the display it feeds; the program named as the program is.
    moved = {node: sorted(at) for node, at in places.items()
             if len({x for x, _ in at}) > 1 or max(y for _, y in at) - min(y for _, y in at) > 1}
    assert moved == {}
    x = [next(iter(places[node]))[0] for node in ORDER[name]]
    assert x == sorted(x) and len(set(x)) == len(x), dict(zip(ORDER[name], x))
    assert last.nodes["program"][1] == name
    shutil.rmtree(tmp_path)


def test_cam_scale_encode_shows_camera_scaler_and_encoder_with_the_sizes_of_its_options(tmp_path):
    run, graphs = graph_run(tmp_path, "cam_scale_encode",
                            ["-W", "640", "-H", "360", "-w", "320", "-h", "180", "-c", "5", "-o", "out.h264"])
    assert run.returncode == 0, run.stderr
    binds = sorted(graphs.glob("*-QM_MPI_SYS_Bind.dot"))
    assert len(binds) == 2
    g = read_graph_file(binds[-1])
    assert g.edges == {"bind": {("vi_dev0_chn0", "vpss_grp0"), ("vpss_grp0_chn0", "venc_chn0")},
                       "within": {("vi_dev0", "vi_dev0_chn0"), ("vpss_grp0", "vpss_grp0_chn0")},
                       "program": {("venc_chn0", "program")}}
    assert g.labels[("venc_chn0", "program")] == "GetStream"
    assert {n: (box, title) for n, (box, title, _) in g.nodes.items()} == {
        "vi_dev0": ("VI camera", "VI device 0"),
        "vi_dev0_chn0": ("VI camera", "VI channel 0"),
        "vpss_grp0": ("VPSS scaler", "VPSS group 0"),
        "vpss_grp0_chn0": ("VPSS scaler", "VPSS group 0 channel 0"),
        "venc_chn0": ("VENC encoder", "VENC channel 0"),
        "program": (None, "cam_scale_encode"),
    }
    attrs = {n: a for n, (_, _, a) in g.nodes.items()}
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
    g = read_graph_file(sorted(graphs.glob("*.dot"))[-2])
    assert g.edges == {"bind": set(), "within": {("vi_dev0", "vi_dev0_chn0")}, "program": set()}
    assert set(g.nodes) == {"vi_dev0", "vi_dev0_chn0"}
    assert g.nodes["vi_dev0"][2]["state"] == "configured, disabled"
    shutil.rmtree(tmp_path)


# A summary line's name and the node of its channel in the graph.
SUMMARY_NODES = {"VI channel 0": "vi_dev0_chn0", "VPSS group 0 channel 0": "vpss_grp0_chn0",
                 "VENC channel 0": "venc_chn0"}


def test_the_last_graph_carries_the_summary_s_frames_on_its_nodes_and_arrows(tmp_path):
    """A camera faster than the worker: frames are dropped, and the last graph's arrows and nodes tell
    the same figures as the summary at exit."""
    run, graphs = graph_run(tmp_path, "cam_scale_encode",
                            ["-W", "320", "-H", "240", "-w", "160", "-h", "120", "-c", "30", "-o", "out.h264"])
    assert run.returncode == 0, run.stderr
    figures = {m["name"]: m for m in map(FIGURES.match, run.summary) if m}
    assert set(figures) == set(SUMMARY_NODES), run.summary
    g = read_graph_file(sorted(graphs.glob("*-QM_MPI_SYS_Exit.dot"))[0])
    for name, node in SUMMARY_NODES.items():
        f, attrs = figures[name], g.nodes[node][2]
        reasons = {why: count for count, why in (r.split(" ", 1) for r in f["reasons"].split(", "))} \
            if f["reasons"] else {}
        assert (attrs["frames in"], attrs["out"], attrs["dropped"]) == (f["came"], f["out"], f["dropped"]), attrs
        assert {k[2:]: v for k, v in attrs.items() if k.startswith("- ")} == reasons, attrs
        assert attrs.get("in flight at exit") == f["flight"] and "state" not in attrs, attrs
    # Each arrow: what the node it enters took in, else what the node it leaves handed on; the streams
    # the program took.
    assert g.labels == {
        ("vi_dev0", "vi_dev0_chn0"): f"{figures['VI channel 0']['came']} frames",
        ("vi_dev0_chn0", "vpss_grp0"): f"{figures['VI channel 0']['out']} frames",
        ("vpss_grp0", "vpss_grp0_chn0"): f"{figures['VPSS group 0 channel 0']['came']} frames",
        ("vpss_grp0_chn0", "venc_chn0"): f"{figures['VENC channel 0']['came']} frames",
        ("venc_chn0", "program"): f"{ok_count(run.trace, 'QM_MPI_VENC_GetStream')} streams",
    }
    assert int(figures["VENC channel 0"]["out"]) == ok_count(run.trace, "QM_MPI_VENC_GetStream")
    shutil.rmtree(tmp_path)


def test_two_runs_into_one_directory_write_into_folders_of_their_own_in_the_order_they_began(tmp_path):
    folders = [graph_run(tmp_path, "cam_encode_resize")[1] for _ in range(2)]
    assert sorted(f.name for f in (tmp_path / "graphs").iterdir()) == [f.name for f in folders]
    for folder in folders:
        assert re.fullmatch(r"\d{8}T\d{6}\.\d{3}Z-cam_encode_resize-\d+", folder.name), folder.name
        assert folder.stat().st_mode & 0o777 == 0o700
        assert sorted(f.name for f in folder.iterdir())[0] == "001-QM_MPI_VI_SetDevAttr.dot"
    shutil.rmtree(tmp_path)


def test_cam_display_shows_the_camera_and_the_display_layer_bound_to_its_device(tmp_path):
    run, graphs = graph_run(tmp_path, "cam_display", ["-w", "320", "-h", "240", "-l", "1"])
    assert run.returncode == 0, run.stderr
    shown = sorted(graphs.glob("*-QM_MPI_VO_EnableChn.dot"))
    assert len(shown) == 1
    g = read_graph_file(shown[0])
    # The camera's frames reach the display through the program, which has taken none yet.
    assert g.edges == {"bind": set(), "program": {("program", "vo_layer1_chn0")},
                       "within": {("vi_dev0", "vi_dev0_chn0"), ("vo_layer1_chn0", "vo_layer1"), ("vo_layer1", "vo_dev0")}}
    assert g.labels[("program", "vo_layer1_chn0")] == "SendFrame"
    assert {n: (box, title) for n, (box, title, _) in g.nodes.items()} == {
        "vi_dev0": ("VI camera", "VI device 0"),
        "vi_dev0_chn0": ("VI camera", "VI channel 0"),
        "vo_dev0": ("VO display", "VO device 0"),
        "vo_layer1": ("VO display", "VO layer 1"),
        "vo_layer1_chn0": ("VO display", "VO layer 1 channel 0"),
        "program": (None, "cam_display"),
    }
    attrs = {n: a for n, (_, _, a) in g.nodes.items()}
    assert attrs["vi_dev0_chn0"]["size"] == "320x240"
    assert attrs["vo_dev0"]["output"] == "none"
    assert attrs["vo_dev0"]["state"] == "enabled"
    assert attrs["vo_layer1"]["picture"] == "320x240"
    assert attrs["vo_layer1"]["state"] == "enabled"
    assert attrs["vo_layer1_chn0"]["rectangle"] == "320x240 at 0,0"
    assert attrs["vo_layer1_chn0"]["state"] == "enabled"
    # At exit: the frames the program took from the camera and sent to the display.
    g = read_graph_file(sorted(graphs.glob("*-QM_MPI_SYS_Exit.dot"))[0])
    taken, sent = ok_count(run.trace, "QM_MPI_VI_GetChnFrame"), ok_count(run.trace, "QM_MPI_VO_SendFrame")
    assert g.edges["program"] == {("vi_dev0_chn0", "program"), ("program", "vo_layer1_chn0")}
    assert (g.labels[("vi_dev0_chn0", "program")], g.labels[("program", "vo_layer1_chn0")]) == \
        (f"{taken} frames", f"{sent} frames")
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
