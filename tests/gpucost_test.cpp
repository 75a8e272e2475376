// The plug-in's programs through AMD's shader compilers, with no AMD hardware: every program
// the plug-in composes under a few configurations goes through bench/gpucost/amd.py (dumped by
// ffglhost, made SPIR-V, built into a pipeline by Mesa's RADV for GCN and RDNA 2). A program
// that a compiler rejects, or a driver that fails, fails here; and the meter says which.
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::RunResult;

const char* const kFamilies = "polaris10,navi21";

fs::path Scratch(const std::string& name) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "gpucost_test_scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

bool OnPath(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Why the meter cannot run here, or "".
std::string Missing() {
    bool icd = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/share/vulkan/icd.d", ec))
        icd = icd || e.path().filename().string().rfind("radeon_icd", 0) == 0;
    if (!icd) return "Mesa's RADV driver is not installed (mesa-vulkan-drivers)";
    if (!fs::exists("/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json"))
        return "Khronos' validation layer is not installed (vulkan-validationlayers)";
    for (const char* tool : {"python3", "glslangValidator", "spirv-opt"})
        if (!OnPath(tool)) return std::string(tool) + " is not installed";
    return "";
}

RunResult Meter(const fs::path& out, const std::vector<std::string>& more) {
    std::vector<std::string> args = {(fs::path(QV_SOURCE_DIR) / "bench" / "gpucost" / "amd.py").string(), "--build",
                                     QV_BINARY_DIR, "--out", out.string()};
    args.insert(args.end(), more.begin(), more.end());
    return testsupport::RunCommand(out / "streams", "python3", args);
}

// The fragment-stage rows of gpucost.md: program -> family -> instructions ("failed" kept).
std::map<std::string, std::map<std::string, std::string>> TableOf(const fs::path& out) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::istringstream in(ReadFile(out / "gpucost.md"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| ", 0) != 0 || line.rfind("| program ", 0) == 0) continue;
        std::vector<std::string> cells;
        std::istringstream fields(line.substr(2));
        for (std::string cell; std::getline(fields, cell, '|');) {
            while (!cell.empty() && cell.back() == ' ') cell.pop_back();
            while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
            cells.push_back(cell);
        }
        if (cells.size() >= 3) rows[cells[0]][cells[1]] = cells[2];
    }
    return rows;
}

bool IsCount(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos && std::stol(s) > 0;
}

// Options are uniforms, but some programs exist only where their feature runs: debris with a
// material, the reveal history with Motion Mode on.
TEST(GpuCost, EveryProgramThePluginComposesCompilesForGcnAndRdna2) {
    const std::string missing = Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    struct Config {
        const char* name;
        std::vector<std::string> sets;
        std::vector<std::string> programs;  // among those measured
    };
    const std::vector<Config> configs = {
        {"defaults", {}, {"main-pass-entry", "pre-pass-entry", "cell-table-entry", "output-copy"}},
        {"debris",
         {"--set", "Material=Auto", "--set", "Debris=0.8"},
         {"main-pass-entry", "debris-compositor", "debris-simulation", "debris-atlas"}},
        {"motion", {"--set", "Motion_Mode=Motion"}, {"main-pass-entry", "reveal-history-at-input"}},
        {"full-frame", {"--set", "Scope=Full Frame"}, {"main-pass-entry"}},
    };
    for (const Config& c : configs) {
        const fs::path out = Scratch(c.name);
        std::vector<std::string> args = {"--families", kFamilies, "--size", "160x90", "--frames", "3"};
        args.insert(args.end(), c.sets.begin(), c.sets.end());
        const RunResult r = Meter(out, args);
        EXPECT_EQ(r.status, 0) << c.name << ": a program failed to compile\n" << r.err;
        const auto table = TableOf(out);
        EXPECT_GE(table.size(), 15u) << c.name;
        for (const auto& [program, families] : table)
            for (const char* family : {"polaris10", "navi21"}) {
                ASSERT_TRUE(families.count(family)) << c.name << ": " << program << " has no row for " << family;
                EXPECT_TRUE(IsCount(families.at(family)))
                    << c.name << ": " << program << " on " << family << ": " << families.at(family);
            }
        for (const std::string& p : c.programs) EXPECT_TRUE(table.count(p)) << c.name << ": " << p << " not measured";
        // The main program's leaves and cells are walked in loops: its loops are reported.
        const std::string md = ReadFile(out / "gpucost.md");
        EXPECT_NE(md.find("main-pass-entry, navi21:\n  BB"), std::string::npos) << c.name;
    }
}

// loops.py on a small disassembly in RADV's form: an outer loop whose body may skip an inner
// one, the inner one with two branches back (a continue), a forward branch that is no loop,
// and a loop after them at the top level again.
TEST(GpuCost, LoopsAreFoundWithTheirBodiesNestingAndShortestTrip) {
    if (!OnPath("python3")) GTEST_SKIP() << "python3 is not installed";
    const fs::path dir = Scratch("loops");
    std::ofstream(dir / "shader.s") << "BB0:\n"
                                       "\ts_mov_b32 s0, 0                ; be800080\n"
                                       "BB1:\n"
                                       "\tv_add_f32_e32 v0, v0, v1       ; 02000300\n"
                                       "\ts_cbranch_scc1 BB4             ; bf850004\n"
                                       "BB2:\n"
                                       "\tv_mul_f32_e32 v0, v0, v0       ; 0a000100\n"
                                       "\tv_mul_f32_e32 v0, v0, v0       ; 0a000100\n"
                                       "\ts_cbranch_scc0 BB2             ; bf84fffd\n"
                                       "\tv_mul_f32_e32 v0, v0, v0       ; 0a000100\n"
                                       "\ts_cbranch_vccz BB2             ; bf86fffa\n"
                                       "BB4:\n"
                                       "\ts_add_u32 s0, s0, 1            ; 80008100\n"
                                       "\ts_cbranch_scc0 BB1             ; bf84fff5\n"
                                       "BB6:\n"
                                       "\tv_add_f32_e32 v1, v1, v1       ; 02020301\n"
                                       "\ts_cbranch_scc1 BB6             ; bf85fffe\n"
                                       "\ts_endpgm                       ; bf810000\n"
                                       "\n/* constant data */\n"
                                       "[000000] 00353413 004b4f2b\n";
    const RunResult r = testsupport::RunCommand(
        dir / "streams", "python3",
        {(fs::path(QV_SOURCE_DIR) / "bench" / "gpucost" / "loops.py").string(), (dir / "shader.s").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "13 instructions, 3 loops\n"
              "loop 0 at BB1: instructions 1..9, body 9, own 4, shortest trip 4, 1 back-edge\n"
              "  loop 1 at BB2: instructions 3..7, body 5, own 5, shortest trip 3, 2 back-edges\n"
              "loop 2 at BB6: instructions 10..11, body 2, own 2, shortest trip 2, 1 back-edge\n");
}

// The meter's own failures: a program glslang refuses and a driver that cannot start are each
// one line naming them, the rest is measured, and the run fails.
TEST(GpuCost, AProgramThatFailsIsNamedAndFailsTheRun) {
    const std::string missing = Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    const fs::path out = Scratch("failures");
    const fs::path programs = out / "programs";
    fs::create_directories(programs);
    const fs::path shaders = fs::path(QV_SOURCE_DIR) / "shaders";
    const std::string vertex = ReadFile(shaders / "PassVS.glsl"), copy = ReadFile(shaders / "CopyOutFS.glsl");
    ASSERT_FALSE(copy.empty());
    std::string broken = copy;
    const size_t body = broken.find("void main()");
    ASSERT_NE(body, std::string::npos);
    broken.insert(body, "float nowhere() { return undeclaredThing; }\n");
    for (const auto& [name, fragment] : {std::make_pair("copy", copy), std::make_pair("broken", broken)}) {
        std::ofstream(programs / (std::string(name) + ".vert")) << vertex;
        std::ofstream(programs / (std::string(name) + ".frag")) << fragment;
    }
    std::ofstream(programs / "index.tsv") << "program\tslug\tstages\tcomment\n"
                                          << "3\tcopy\tvert,frag\tOutput copy\n4\tbroken\tvert,frag\tBroken\n";
    // RADV stops at once on a family it does not know.
    const RunResult r = Meter(out, {"--programs", programs.string(), "--families", "navi21,nosuchgpu"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("amd.py: broken: glslangValidator (frag): ERROR: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("undeclaredThing"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("amd.py: copy on nosuchgpu: signal 6"), std::string::npos) << r.err;
    std::istringstream lines(r.err);
    int count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    EXPECT_EQ(count, 2) << r.err;
    const auto table = TableOf(out);
    ASSERT_TRUE(table.count("copy")) << ReadFile(out / "gpucost.md");
    EXPECT_TRUE(IsCount(table.at("copy").at("navi21")));
    EXPECT_EQ(table.at("copy").at("nosuchgpu"), "failed");
    ASSERT_TRUE(table.count("broken"));
    EXPECT_EQ(table.at("broken").at("navi21"), "failed");
}

}  // namespace
