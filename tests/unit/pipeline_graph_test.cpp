// The pipeline's graph (KESTRUM_GRAPH): its Graphviz text with every node pinned in its place, the
// files a run writes into a folder of its own (one after each call that changed the pipeline and
// succeeded, while frames flow, and a last one at exit with the frames that went along each arrow),
// each node in the same place in every file, the directories refused at start; a name that cannot be
// written is told once and ends the graphs, and the run goes on.
#include "pipeline_graph.h"
#include "platform_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using kestrum::GraphNode;
using kestrum::PipelineGraph;
using kestrum::PortRole;

constexpr int32_t sys(int32_t code) {
    return KESTRUM_STATUS(MOD_ID_SYS, code);
}

std::string read_file(const fs::path &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh directory of the test's own, 0755.
fs::path make_directory() {
    char name[] = "/tmp/kestrum-graph-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("cannot create a directory");
    fs::permissions(name, fs::perms(0755));
    return name;
}

// The names in a directory, in order.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Each node's column in a graph's text, by its id: the x of its place, in inches (its y is where its
// row begins less half its height, the place Graphviz takes for its centre).
std::map<std::string, double> columns_of(const std::string &text) {
    static const std::regex node(R"(\n +(\w+) \[label=.*, pos="([-0-9.]+),[-0-9.]+!")");
    std::map<std::string, double> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), node); it != std::sregex_iterator(); ++it)
        out[(*it)[1]] = std::stod((*it)[2]);
    return out;
}

// A platform whose KESTRUM_GRAPH names a fresh directory, removed at the end.
class GraphFiles : public PlatformTest {
protected:
    void SetUp() override {
        dir_ = make_directory();
        setenv("KESTRUM_GRAPH", dir_.c_str(), 1);
    }
    void TearDown() override {
        PlatformTest::TearDown();
        unsetenv("KESTRUM_GRAPH");
        fs::remove_all(dir_);
    }

    // The run's folder in the directory: the one there is.
    fs::path run_dir() const {
        const std::vector<std::string> runs = names_in(dir_);
        EXPECT_EQ(runs.size(), 1u);
        return runs.empty() ? dir_ : dir_ / runs.front();
    }
    // The names in the run's folder, in order.
    std::vector<std::string> files() const { return names_in(run_dir()); }

    fs::path dir_;
};

constexpr BindPoint kCamera{MOD_ID_VI, 0, 0};
constexpr BindPoint kScaler{MOD_ID_VPSS, 0, 0};
constexpr BindPoint kEncoder{MOD_ID_VENC, 0, 0};

VpssGroupAttr group_attr() {
    VpssGroupAttr attr{};
    attr.max_width = attr.max_height = 4096;
    attr.pixel_format = KESTRUM_PIXEL_NV12;
    attr.src_frame_rate = attr.dst_frame_rate = -1;
    return attr;
}

VpssChannelAttr scaler_channel(int32_t w, int32_t h) {
    VpssChannelAttr attr{};
    attr.width = w;
    attr.height = h;
    attr.src_frame_rate = attr.dst_frame_rate = -1;
    return attr;
}

}  // namespace

// Nodes boxed by block with their attributes as left-aligned lines, quotes and backslashes escaped,
// each pinned in its column and hanging from its row's top: a column not in use takes no room, and
// a step more parts two boxes; invisible points give each box its margins and the graph the width of
// its title. One edge per bind; an edge within a block in grey, the program's dashed with its call.
TEST(PipelineGraphText, IsADigraphOfBoxedNodesPinnedInTheirPlacesAndOfEdges) {
    PipelineGraph graph;
    graph.title = "2: after QM_MPI_SYS_Bind";
    GraphNode camera = kestrum::port_node({MOD_ID_VI, 0, 1}, PortRole::Source);
    camera.add("size", kestrum::size_text(640, 360)).add("source", R"(file:a "b"\c.mp4)");
    graph.block("vi", "VI camera").nodes.push_back(camera);
    graph.block("venc", "VENC encoder").nodes.push_back(kestrum::port_node({MOD_ID_VENC, 0, 0}, PortRole::Destination));
    graph.block("vi", "VI camera").nodes.push_back(GraphNode{"vi_dev0", "VI device 0", {{"state", "enabled"}}});
    graph.block("", "").nodes.push_back(GraphNode{"program", "demo", {}, kestrum::GraphColumn::Program, 0});
    graph.edges.push_back({"vi_dev0", camera.id, kestrum::EdgeKind::Within, ""});
    graph.edges.push_back({camera.id, "venc_chn0", kestrum::EdgeKind::Bind, ""});
    graph.edges.push_back({"venc_chn0", "program", kestrum::EdgeKind::Program, "GetStream"});
    using kestrum::GraphColumn;
    const std::vector<GraphColumn> columns{GraphColumn::CameraDevice, GraphColumn::CameraChannel, GraphColumn::Encoder,
                                           GraphColumn::Program};

    EXPECT_EQ(kestrum::dot_text(graph, columns), R"(digraph pipeline {
    label="2: after QM_MPI_SYS_Bind";
    labelloc=t;
    layout=neato;
    notranslate=true;
    splines=line;
    fontname="sans-serif";
    node [shape=box, style=rounded, fontname="sans-serif", fontsize=10, width=2.4];
    edge [fontname="sans-serif", fontsize=9];
    subgraph cluster_vi {
        label="VI camera";
        vi_dev0_chn1 [label="VI channel 1\nsize: 640x360\lsource: file:a \"b\"\\c.mp4\l", pos="4.00,-2.88!"];
        vi_dev0 [label="VI device 0\nstate: enabled\l", pos="0.00,-0.25!"];
        vi_corner0 [shape=point, style=invis, width=0, height=0, pos="-1.35,0.40!"];
        vi_corner1 [shape=point, style=invis, width=0, height=0, pos="5.35,-3.32!"];
    }
    subgraph cluster_venc {
        label="VENC encoder";
        venc_chn0 [label="VENC channel 0\n", pos="8.80,-0.25!"];
        venc_corner0 [shape=point, style=invis, width=0, height=0, pos="7.45,0.40!"];
        venc_corner1 [shape=point, style=invis, width=0, height=0, pos="10.15,-0.65!"];
    }
    program [label="demo\n", pos="13.60,-0.25!", style="rounded,bold"];
    title_room [shape=point, style=invis, width=0, height=0, pos="1.44,0.00!"];
    vi_dev0 -> vi_dev0_chn1 [color=gray40];
    vi_dev0_chn1 -> venc_chn0;
    venc_chn0 -> program [style=dashed, label="GetStream"];
}
)");
    EXPECT_TRUE(graph.has_node("venc_chn0"));
    EXPECT_FALSE(graph.has_node("venc_chn1"));
}

// A scaler group takes frames in at the group and hands them on from each channel: two nodes.
TEST(PipelineGraphText, PortsAreNamedByTheirBlockAndRole) {
    using kestrum::GraphColumn;
    const struct {
        BindPoint port;
        PortRole role;
        const char *id;
        const char *title;
        GraphColumn column;
        int row;  // a group's channels one below the other, the next group below them
    } cases[] = {
        {{MOD_ID_VI, 0, 2}, PortRole::Source, "vi_dev0_chn2", "VI channel 2", GraphColumn::CameraChannel, 2},
        {{MOD_ID_VPSS, 1, 0}, PortRole::Destination, "vpss_grp1", "VPSS group 1", GraphColumn::ScalerGroup, 2},
        {{MOD_ID_VPSS, 1, 0},
         PortRole::Source,
         "vpss_grp1_chn0",
         "VPSS group 1 channel 0",
         GraphColumn::ScalerChannel,
         2},
        {{MOD_ID_VPSS, 1, 1},
         PortRole::Source,
         "vpss_grp1_chn1",
         "VPSS group 1 channel 1",
         GraphColumn::ScalerChannel,
         3},
        {{MOD_ID_VENC, 0, 3}, PortRole::Destination, "venc_chn3", "VENC channel 3", GraphColumn::Encoder, 3},
        {{MOD_ID_IVS, 0, 1}, PortRole::Destination, "ivs_chn1", "IVS channel 1", GraphColumn::Detector, 1},
    };
    for (const auto &c : cases) {
        const GraphNode node = kestrum::port_node(c.port, c.role);
        EXPECT_EQ(node.id, c.id);
        EXPECT_EQ(node.title, c.title);
        EXPECT_EQ(node.column, c.column) << c.id;
        EXPECT_EQ(node.row, c.row) << c.id;
    }
}

// Refused calls, faulted calls and calls that change nothing leave no file; the graphs show the
// pipeline each call left, while the camera's frames flow through it.
TEST_F(GraphFiles, OneFileAfterEachCallThatChangedThePipelineAndSucceeded) {
    start("enabled", "QM_MPI_VPSS_EnableChn#1=0xA0068003");
    const CameraChannelAttr camera = camera_channel(640, 360);
    const VpssGroupAttr group = group_attr();
    const VpssChannelAttr scaled = scaler_channel(320, 180);
    const EncoderChannelAttr encoder = encoder_channel(CODEC_MJPEG, 320, 180);
    const EncoderRecvParam receive_all{-1};
    ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &camera), 0);
    ASSERT_NE(QM_MPI_VI_EnableChn(0, 7), 0);
    ASSERT_EQ(QM_MPI_VPSS_CreateGrp(0, &group), 0);
    ASSERT_EQ(QM_MPI_VPSS_SetChnAttr(0, 0, &scaled), 0);
    ASSERT_EQ(QM_MPI_VPSS_EnableChn(0, 0), static_cast<int32_t>(0xA0068003)) << "faulted";
    ASSERT_EQ(QM_MPI_VPSS_EnableChn(0, 0), 0);
    ASSERT_EQ(QM_MPI_VPSS_StartGrp(0), 0);
    ASSERT_EQ(QM_MPI_VENC_CreateChn(0, &encoder), 0);
    ASSERT_EQ(QM_MPI_VENC_StartRecvFrame(0, &receive_all), 0);
    ASSERT_EQ(QM_MPI_SYS_Bind(&kCamera, &kScaler), 0);
    ASSERT_EQ(QM_MPI_SYS_Bind(&kCamera, &kScaler), sys(ERR_CODE_EXIST));
    ASSERT_EQ(QM_MPI_SYS_Bind(&kScaler, &kEncoder), 0);
    ASSERT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    for (int i = 0; i < 3; ++i) {
        EncoderPack pack{};
        EncoderStream stream{};
        stream.pack = &pack;
        ASSERT_EQ(QM_MPI_VENC_GetStream(0, &stream, 5000), 0);
        ASSERT_EQ(QM_MPI_VENC_ReleaseStream(0, &stream), 0);
    }
    // Changes while frames flow: each graph is taken beside the block threads.
    ASSERT_EQ(QM_MPI_SYS_UnBind(&kScaler, &kEncoder), 0);
    ASSERT_EQ(QM_MPI_SYS_Bind(&kScaler, &kEncoder), 0);
    ASSERT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);

    EXPECT_EQ(files(),
              (std::vector<std::string>{
                  "001-QM_MPI_VI_SetChnAttr.dot", "002-QM_MPI_VPSS_CreateGrp.dot", "003-QM_MPI_VPSS_SetChnAttr.dot",
                  "004-QM_MPI_VPSS_EnableChn.dot", "005-QM_MPI_VPSS_StartGrp.dot", "006-QM_MPI_VENC_CreateChn.dot",
                  "007-QM_MPI_VENC_StartRecvFrame.dot", "008-QM_MPI_SYS_Bind.dot", "009-QM_MPI_SYS_Bind.dot",
                  "010-QM_MPI_VI_EnableChn.dot", "011-QM_MPI_SYS_UnBind.dot", "012-QM_MPI_SYS_Bind.dot",
                  "013-QM_MPI_VI_DisableChn.dot"}));

    const fs::path run = run_dir();
    const std::string first = read_file(run / "001-QM_MPI_VI_SetChnAttr.dot");
    EXPECT_NE(first.find("label=\"1: after QM_MPI_VI_SetChnAttr\";"), std::string::npos) << first;
    EXPECT_NE(first.find("vi_dev0_chn0 [label=\"VI channel 0\\nsize: 640x360\\lpixel format: NV12\\l"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("state: disabled\\l"), std::string::npos) << first;
    EXPECT_NE(first.find("    vi_dev0 -> vi_dev0_chn0 [color=gray40];\n"), std::string::npos) << first;
    EXPECT_EQ(first.find("vi_dev0_chn0 ->"), std::string::npos) << "nothing bound yet";
    EXPECT_EQ(first.find("vpss"), std::string::npos) << "no group yet";

    const std::string encoder_made = read_file(run / "006-QM_MPI_VENC_CreateChn.dot");
    EXPECT_NE(encoder_made.find("    venc_chn0 -> program [style=dashed, label=\"GetStream\"];\n"), std::string::npos)
        << encoder_made;
    EXPECT_NE(encoder_made.find("    program [label=\"unit_tests\\n\""), std::string::npos) << encoder_made;

    const std::string unbound = read_file(run / "011-QM_MPI_SYS_UnBind.dot");
    EXPECT_NE(unbound.find("    vi_dev0_chn0 -> vpss_grp0;\n"), std::string::npos) << unbound;
    EXPECT_EQ(unbound.find("-> venc_chn0"), std::string::npos) << unbound;

    const std::string last = read_file(run / "013-QM_MPI_VI_DisableChn.dot");
    EXPECT_NE(last.find("    vi_dev0_chn0 -> vpss_grp0;\n    vpss_grp0_chn0 -> venc_chn0;\n}\n"), std::string::npos)
        << last;
    EXPECT_NE(last.find("vpss_grp0_chn0 [label=\"VPSS group 0 channel 0\\nsize: 320x180\\l"), std::string::npos)
        << last;
    EXPECT_NE(last.find("venc_chn0 [label=\"VENC channel 0\\ncodec: MJPEG\\lsize: 320x180\\l"), std::string::npos)
        << last;
    EXPECT_NE(last.find("state: receiving\\l"), std::string::npos) << last;

    ASSERT_EQ(QM_MPI_SYS_UnBind(&kScaler, &kEncoder), 0);
    ASSERT_EQ(QM_MPI_SYS_UnBind(&kCamera, &kScaler), 0);
    ASSERT_EQ(QM_MPI_VPSS_StopGrp(0), 0);
    ASSERT_EQ(QM_MPI_VPSS_DestroyGrp(0), 0);
    ASSERT_EQ(QM_MPI_VENC_StopRecvFrame(0), 0);
    ASSERT_EQ(QM_MPI_VENC_DestroyChn(0), 0);
    EXPECT_EQ(files().size(), 19u);

    // The last graph, at exit: every node and bind the run had, each arrow with the frames that went
    // along it, as the summary counts them.
    const ExitOutput exit = exit_platform();
    ASSERT_EQ(files().size(), 20u);
    EXPECT_EQ(files().back(), "020-QM_MPI_SYS_Exit.dot");
    const std::string at_exit = read_file(run / files().back());
    const auto encoder_line = std::find_if(exit.summary.begin(), exit.summary.end(),
                                           [](const std::string &line) { return line.starts_with("VENC channel 0:"); });
    ASSERT_NE(encoder_line, exit.summary.end());
    std::smatch in;
    ASSERT_TRUE(std::regex_search(*encoder_line, in, std::regex("^VENC channel 0: frames in (\\d+), out (\\d+)")))
        << *encoder_line;
    EXPECT_NE(at_exit.find("    vpss_grp0_chn0 -> venc_chn0 [label=\"" + in[1].str() + " frames\"];\n"),
              std::string::npos)
        << at_exit;
    EXPECT_NE(at_exit.find("    venc_chn0 -> program [style=dashed, label=\"" + in[2].str() + " streams\"];\n"),
              std::string::npos)
        << at_exit;
    EXPECT_NE(at_exit.find("\\lframes in: " + in[1].str() + "\\lout: " + in[2].str() + "\\l"), std::string::npos)
        << at_exit;
    EXPECT_EQ(at_exit.find("state:"), std::string::npos) << "a state at exit is not the run's";

    // Each node stands in one column in every graph of the run; the columns go camera, scaler,
    // encoder, program, left to right.
    std::map<std::string, std::set<double>> seen;
    for (const std::string &name : files()) {
        for (const auto &[id, x] : columns_of(read_file(run / name))) seen[id].insert(x);
    }
    for (const auto &[id, at] : seen) EXPECT_EQ(at.size(), 1u) << id << " moves";
    const std::vector<std::string> order{"vi_dev0",        "vi_dev0_chn0", "vpss_grp0",
                                         "vpss_grp0_chn0", "venc_chn0",    "program"};
    for (size_t i = 1; i < order.size(); ++i) {
        ASSERT_TRUE(seen.count(order[i]) && seen.count(order[i - 1])) << order[i];
        EXPECT_LT(*seen[order[i - 1]].begin(), *seen[order[i]].begin()) << order[i];
    }
}

// A port bound before it is set up has its node all the same, in its block's box and column.
TEST_F(GraphFiles, APortBoundBeforeItIsSetUpStandsInItsBlocksBox) {
    start("enabled");
    ASSERT_EQ(QM_MPI_SYS_Bind(&kCamera, &kEncoder), 0);
    const std::string bound = read_file(run_dir() / "001-QM_MPI_SYS_Bind.dot");
    EXPECT_NE(
        bound.find("    subgraph cluster_vi {\n        label=\"VI camera\";\n        vi_dev0 [label=\"VI device 0\\n"),
        std::string::npos)
        << bound;
    EXPECT_NE(
        bound.find("    subgraph cluster_venc {\n        label=\"VENC encoder\";\n        venc_chn0 [label=\"VENC "
                   "channel 0\\nstate: not set up\\l\", pos=\"8.80,"),
        std::string::npos)
        << bound;
    EXPECT_NE(bound.find("        vi_dev0_chn0 [label=\"VI channel 0\\nstate: not set up\\l\""), std::string::npos)
        << bound;
    EXPECT_NE(bound.find("    vi_dev0_chn0 -> venc_chn0;\n"), std::string::npos) << bound;
    ASSERT_EQ(QM_MPI_SYS_UnBind(&kCamera, &kEncoder), 0);
}

// Each start of the platform writes into a folder of its own, new, closed to others, named so that the
// folders sort in the order the runs began; a link planted in the directory is never written through.
TEST_F(GraphFiles, EachRunWritesIntoAFolderOfItsOwn) {
    const fs::path elsewhere = make_directory();
    fs::create_directory_symlink(elsewhere, dir_ / "99991231T235959.999Z-link");
    for (int run = 0; run < 2; ++run) {
        start("enabled");
        const CameraChannelAttr camera = camera_channel(320, 240);
        ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &camera), 0);
        exit_platform();
    }
    std::vector<std::string> runs = names_in(dir_);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs.back(), "99991231T235959.999Z-link");
    runs.pop_back();
    const std::regex name(R"(\d{8}T\d{6}\.\d{3}Z-unit_tests-\d+(-\d+)?)");
    for (const std::string &folder : runs) {
        EXPECT_TRUE(std::regex_match(folder, name)) << folder;
        const fs::file_status status = fs::symlink_status(dir_ / folder);
        EXPECT_TRUE(fs::is_directory(status)) << folder;
        EXPECT_EQ(status.permissions(), fs::perms::owner_all) << folder;
        EXPECT_EQ(names_in(dir_ / folder),
                  (std::vector<std::string>{"001-QM_MPI_VI_SetChnAttr.dot", "002-QM_MPI_SYS_Exit.dot"}));
    }
    EXPECT_LT(runs[0], runs[1]) << "in the order the runs began";
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(elsewhere);
}

// A file that cannot be written (a directory stands where it would go) is told once; the calls still
// succeed, and no graph follows it.
TEST_F(GraphFiles, AFileThatCannotBeWrittenIsToldOnceAndTheRunGoesOn) {
    start("enabled");
    fs::create_directory(run_dir() / "002-QM_MPI_VI_EnableChn.dot");
    const CameraChannelAttr camera = camera_channel(320, 240);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &camera), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "kestrum: KESTRUM_GRAPH \"" + run_dir().string() +
                       "\": \"002-QM_MPI_VI_EnableChn.dot\" cannot be written: Is a directory; the graphs end here\n");
    EXPECT_EQ(files(), (std::vector<std::string>{"001-QM_MPI_VI_SetChnAttr.dot", "002-QM_MPI_VI_EnableChn.dot"}))
        << "no draft left behind, no graph after the failure";
}

// The directory must be the user's own, closed to others' writes, and no link, as the save root is:
// else the platform does not start, with one line that names the setting and says why. A missing
// one is made, mode 0700.
TEST(GraphSetting, ADirectoryThatIsNotTheUsersOwnIsRefusedAtStart) {
    const fs::path dir = make_directory();
    std::ofstream(dir / "plain") << "text";
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms(0777));
    fs::create_directory(dir / "group");
    fs::permissions(dir / "group", fs::perms(0770));
    fs::create_directory_symlink(dir, dir / "link");
    fs::create_directory(dir / "theirs");
    const bool can_give_away = chown((dir / "theirs").c_str(), 65534, 65534) == 0;
    const struct {
        fs::path path;
        const char *reason;
    } cases[] = {
        {dir / "plain", "it is not a directory"},
        {dir / "open", "users other than its owner may write in it (mode 0777)"},
        {dir / "group", "users other than its owner may write in it (mode 0770)"},
        {dir / "link", "it is a symbolic link"},
        {dir / "theirs", "it belongs to another user (uid 65534)"},
    };
    for (const auto &c : cases) {
        if (c.path == dir / "theirs" && !can_give_away) continue;
        setenv("KESTRUM_GRAPH", c.path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(QM_MPI_SYS_Init(), sys(ERR_CODE_BAD_CONFIG)) << c.path;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "kestrum: KESTRUM_GRAPH=\"" + c.path.string() + "\" is not valid: " + c.reason + "\n");
    }
    setenv("KESTRUM_GRAPH", dir.c_str(), 1);
    ASSERT_EQ(QM_MPI_SYS_Init(), 0) << "the user's own directory";
    EXPECT_EQ(QM_MPI_SYS_Exit(), 0);
    setenv("KESTRUM_GRAPH", (dir / "made" / "graphs").c_str(), 1);
    ASSERT_EQ(QM_MPI_SYS_Init(), 0) << "a missing directory";
    EXPECT_EQ(QM_MPI_SYS_Exit(), 0);
    EXPECT_EQ(fs::status(dir / "made" / "graphs").permissions(), fs::perms::owner_all);
    unsetenv("KESTRUM_GRAPH");
    fs::remove_all(dir);
}
