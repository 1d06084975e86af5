// The pipeline's graph (KESTRUM_GRAPH): its Graphviz text, the files a run writes (one after each
// call that changed the pipeline and succeeded, while frames flow), the directories refused at
// start, and what is planted in the directory: a link is replaced, never followed; a name that
// cannot be written is told once and ends the graphs, and the run goes on.
#include "pipeline_graph.h"
#include "platform_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

    // The names in the directory, in order.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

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
// one edge per bind.
TEST(PipelineGraphText, IsADigraphOfBoxedNodesAndBindEdges) {
    PipelineGraph graph;
    graph.title = "2: after QM_MPI_SYS_Bind";
    GraphNode camera = kestrum::port_node({MOD_ID_VI, 0, 1}, PortRole::Source);
    camera.add("size", kestrum::size_text(640, 360)).add("source", R"(file:a "b"\c.mp4)");
    graph.block("vi", "VI camera").nodes.push_back(camera);
    graph.block("vpss", "VPSS scaler").nodes.push_back(kestrum::port_node({MOD_ID_VPSS, 3, 0}, PortRole::Destination));
    graph.block("vi", "VI camera").nodes.push_back(GraphNode{"vi_dev0", "VI device 0", {{"state", "enabled"}}});
    graph.edges.push_back({camera.id, "vpss_grp3"});

    EXPECT_EQ(kestrum::dot_text(graph), R"(digraph pipeline {
    label="2: after QM_MPI_SYS_Bind";
    labelloc=t;
    rankdir=LR;
    fontname="sans-serif";
    node [shape=box, style=rounded, fontname="sans-serif", fontsize=10];
    subgraph cluster_vi {
        label="VI camera";
        vi_dev0_chn1 [label="VI channel 1\nsize: 640x360\lsource: file:a \"b\"\\c.mp4\l"];
        vi_dev0 [label="VI device 0\nstate: enabled\l"];
    }
    subgraph cluster_vpss {
        label="VPSS scaler";
        vpss_grp3 [label="VPSS group 3\n"];
    }
    vi_dev0_chn1 -> vpss_grp3;
}
)");
    EXPECT_TRUE(graph.has_node("vpss_grp3"));
    EXPECT_FALSE(graph.has_node("vpss_grp3_chn0"));
}

// A scaler group takes frames in at the group and hands them on from each channel: two nodes.
TEST(PipelineGraphText, PortsAreNamedByTheirBlockAndRole) {
    const struct {
        BindPoint port;
        PortRole role;
        const char *id;
        const char *title;
    } cases[] = {
        {{MOD_ID_VI, 0, 2}, PortRole::Source, "vi_dev0_chn2", "VI channel 2"},
        {{MOD_ID_VPSS, 1, 0}, PortRole::Destination, "vpss_grp1", "VPSS group 1"},
        {{MOD_ID_VPSS, 1, 0}, PortRole::Source, "vpss_grp1_chn0", "VPSS group 1 channel 0"},
        {{MOD_ID_VENC, 0, 3}, PortRole::Destination, "venc_chn3", "VENC channel 3"},
        {{MOD_ID_IVS, 0, 1}, PortRole::Destination, "ivs_chn1", "IVS channel 1"},
    };
    for (const auto &c : cases) {
        const GraphNode node = kestrum::port_node(c.port, c.role);
        EXPECT_EQ(node.id, c.id);
        EXPECT_EQ(node.title, c.title);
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

    const std::string first = read_file(dir_ / "001-QM_MPI_VI_SetChnAttr.dot");
    EXPECT_NE(first.find("label=\"1: after QM_MPI_VI_SetChnAttr\";"), std::string::npos) << first;
    EXPECT_NE(first.find("vi_dev0_chn0 [label=\"VI channel 0\\nsize: 640x360\\lpixel format: NV12\\l"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("state: disabled\\l"), std::string::npos) << first;
    EXPECT_EQ(first.find("->"), std::string::npos) << "nothing bound yet";
    EXPECT_EQ(first.find("vpss"), std::string::npos) << "no group yet";

    const std::string unbound = read_file(dir_ / "011-QM_MPI_SYS_UnBind.dot");
    EXPECT_NE(unbound.find("    vi_dev0_chn0 -> vpss_grp0;\n"), std::string::npos) << unbound;
    EXPECT_EQ(unbound.find("-> venc_chn0"), std::string::npos) << unbound;

    const std::string last = read_file(dir_ / "013-QM_MPI_VI_DisableChn.dot");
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
}

// A link planted under the next file's name is replaced by the file; what it pointed at stays as it was.
TEST_F(GraphFiles, ALinkPlantedUnderAFilesNameIsReplacedNotFollowed) {
    const fs::path elsewhere = make_directory();
    std::ofstream(elsewhere / "precious") << "keep";
    fs::create_symlink(elsewhere / "precious", dir_ / "001-QM_MPI_VI_SetChnAttr.dot");
    start("enabled");
    const CameraChannelAttr camera = camera_channel(320, 240);
    ASSERT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &camera), 0);
    EXPECT_EQ(read_file(elsewhere / "precious"), "keep");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "001-QM_MPI_VI_SetChnAttr.dot")));
    EXPECT_EQ(read_file(dir_ / "001-QM_MPI_VI_SetChnAttr.dot").rfind("digraph pipeline {\n", 0), 0u);
    fs::remove_all(elsewhere);
}

// A file that cannot be written (a directory stands where it would go) is told once; the calls still
// succeed, and no graph follows it.
TEST_F(GraphFiles, AFileThatCannotBeWrittenIsToldOnceAndTheRunGoesOn) {
    fs::create_directory(dir_ / "002-QM_MPI_VI_EnableChn.dot");
    start("enabled");
    const CameraChannelAttr camera = camera_channel(320, 240);
    testing::internal::CaptureStderr();
    EXPECT_EQ(QM_MPI_VI_SetChnAttr(0, 0, &camera), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VI_DisableChn(0, 0), 0);
    EXPECT_EQ(QM_MPI_VI_EnableChn(0, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "kestrum: KESTRUM_GRAPH \"" + dir_.string() +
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
