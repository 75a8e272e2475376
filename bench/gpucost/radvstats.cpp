// radvstats: what a Vulkan driver's compiler makes of one vertex + fragment program, printed as
// one JSON object. Run under Mesa's RADV with RADV_FORCE_FAMILY (see bench/gpucost/amd.py), it
// compiles for an AMD GPU that is not there: pipelines are built, nothing is drawn. The
// pipeline is the smallest one the programs can live in (a render pass with a colour attachment
// per fragment output, dynamic viewport and scissor, descriptor set layouts read from the
// SPIR-V itself), built with the driver's statistics and internal representations captured
// (VK_KHR_pipeline_executable_properties).
//
//   radvstats VERT.spv FRAG.spv [--format rgba32f|rgba8] [--topology triangles|points]
//             [--validate] [--disasm FILE] [--vertex-disasm FILE]
//
// The JSON names the device and driver and lists the pipeline's executables (one per stage
// the driver made) with every statistic under the driver's own name ("Instructions", "VGPRs",
// "Subgroups per SIMD", ...). --disasm and --vertex-disasm write the machine code of the
// fragment and vertex stage. --validate runs Khronos' validation layer over it all: the
// statistics are only worth having for the pipeline the programs would really run in (a
// layout that does not match them, or a fragment output with no attachment, which the driver
// would drop with all the code behind it), so any error or warning it raises fails the run.
//
// Exit status: 0 printed, 1 the driver refused (or has no device or extension), 2 bad input.
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
// Also returned when --validate collected complaints, although the driver itself built the
// pipeline.
constexpr int kExitRefused = 1;
// Beyond unreadable SPIR-V and wrong arguments, this covers a validation layer that is not
// installed and a disassembly file that cannot be written.
constexpr int kExitBadInput = 2;

// ---- SPIR-V: just enough of it to make the pipeline layout and the vertex input ----------

constexpr uint32_t kSpirvMagic = 0x07230203;
// The numbers are the SPIR-V opcodes as they stand in the low 16 bits of an instruction's first
// word. Reflect switches on that raw value, so an entry must keep the number the SPIR-V
// specification gives it.
enum Op : uint32_t {
    kOpTypeInt = 21,
    kOpTypeFloat = 22,
    kOpTypeVector = 23,
    kOpTypeImage = 25,
    kOpTypeSampler = 26,
    kOpTypeSampledImage = 27,
    kOpTypeArray = 28,
    kOpTypeRuntimeArray = 29,
    kOpTypeStruct = 30,
    kOpTypePointer = 32,
    kOpConstant = 43,
    kOpVariable = 59,
    kOpDecorate = 71,
    kOpTypeAccelerationStructure = 5341,
};
enum Decoration : uint32_t {
    kDecBlock = 2,
    kDecBufferBlock = 3,
    kDecBuiltIn = 11,
    kDecLocation = 30,
    kDecBinding = 33,
    kDecDescriptorSet = 34,
};
// The values an OpVariable carries as its storage class. Reflect routes on them: push constants
// become a flag, inputs and outputs become attributes and attachments, and the uniform and storage
// classes become descriptor bindings.
enum StorageClass : uint32_t {
    kScUniformConstant = 0,
    kScInput = 1,
    kScUniform = 2,
    kScOutput = 3,
    kScPushConstant = 9,
    kScStorageBuffer = 12,
};

// One descriptor binding as a single module declares it. The count starts at 1 because Reflect
// multiplies array lengths into it, and the type stays at the invalid MAX_ENUM until Reflect has
// recognised the resource, which happens before it is added to the list.
struct Resource {
    uint32_t set = 0, binding = 0, count = 1;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
};

// Reflect is not told which stage it walks, so it fills the same fields for both modules. Run then
// takes the inputs from the vertex module and the outputs from the fragment module, while
// resources and the push constant flag are merged from both.
struct Reflection {
    std::vector<Resource> resources;
    std::map<uint32_t, VkFormat> inputs;  // vertex stage: location -> attribute format
    uint32_t outputs = 0;                 // fragment stage: one past the highest output location
    // Fragment outputs of integer type, by location: their attachments must be integer too
    // (the others take the chosen float or normalised format).
    std::map<uint32_t, VkFormat> integerOutputs;
    bool pushConstants = false;
};

// The words must outlive vkCreateShaderModule, which gets a pointer into them rather than a copy.
struct Module {
    std::vector<uint32_t> words;
    Reflection reflection;
};

bool ReadSpirv(const std::string& path, std::vector<uint32_t>* words, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A SPIR-V header is five 32-bit words, hence the 20 bytes. The multiple of four matters
    // because the bytes are next copied into whole words: a file of 22 bytes would otherwise lose
    // its last two.
    if (bytes.size() < 20 || bytes.size() % 4 != 0) {
        *error = path + " is not a SPIR-V module (" + std::to_string(bytes.size()) + " bytes)";
        return false;
    }
    words->resize(bytes.size() / 4);
    std::memcpy(words->data(), bytes.data(), bytes.size());
    // The words are compared in the byte order of the machine, so a module written in the opposite
    // order is refused here as well.
    if ((*words)[0] != kSpirvMagic) {
        *error = path + " is not a SPIR-V module (no magic number)";
        return false;
    }
    return true;
}

// Walks the module once for the types, decorations and variables that the layout needs.
bool Reflect(const std::vector<uint32_t>& w, Reflection* out, std::string* error) {
    // A type instruction without its result id, which is the key in the map. Operand positions
    // therefore start after the id: a vector holds {component type, count}, a pointer {storage
    // class, pointee}, an array {element type, id of the length constant}, and an integer {width,
    // signedness}.
    struct Type {
        uint32_t op = 0;
        std::vector<uint32_t> operands;
    };
    std::map<uint32_t, Type> types;
    // Constant id to its first value word. It is needed because an array type names its length by
    // the id of a constant, not by a literal.
    std::map<uint32_t, uint32_t> constants;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> decorations;  // id -> decoration -> value
    struct Variable {
        uint32_t id, pointerType, storage;
    };
    std::vector<Variable> variables;
    // The walk starts after the five header words. It only gathers tables; variables are resolved
    // once it has ended, when types, constants and decorations can all be looked up by id.
    for (size_t at = 5; at < w.size();) {
        // The first word of an instruction packs its length in words, itself included, above its
        // opcode. For example 0x0004002B is four words long with opcode 43, an OpConstant.
        const uint32_t count = w[at] >> 16, op = w[at] & 0xffff;
        // A length of zero would keep the loop on the same word for good, and a length past the
        // end would make the cases below read beyond the module.
        if (count == 0 || at + count > w.size()) {
            *error = "the SPIR-V module is cut short or damaged";
            return false;
        }
        const uint32_t* a = &w[at + 1];
        switch (op) {
            case kOpTypeInt:
            case kOpTypeFloat:
            case kOpTypeVector:
            case kOpTypeImage:
            case kOpTypeSampler:
            case kOpTypeSampledImage:
            case kOpTypeArray:
            case kOpTypeRuntimeArray:
            case kOpTypeStruct:
            case kOpTypePointer:
            case kOpTypeAccelerationStructure:
                // The range leaves out the opcode word and the result id, so count - 2 operands
                // are kept. An OpTypeVector of four words gives two: the component type and the
                // number of components.
                types[a[0]] = Type{op, std::vector<uint32_t>(a + 1, a + count - 1)};
                break;
            case kOpConstant:
                if (count >= 4) constants[a[1]] = a[2];
                break;
            case kOpDecorate:
                // A decoration without a literal, such as BufferBlock with its three words, is
                // stored as 1 so that its presence can still be tested. One with a literal, such
                // as Binding with four words, stores that literal.
                if (count >= 3) decorations[a[0]][a[1]] = count >= 4 ? a[2] : 1;
                break;
            case kOpVariable:
                // OpVariable lists the pointer type first and the result id second. The
                // initialiser swaps them to match the order of the fields in Variable.
                if (count >= 4) variables.push_back({a[1], a[0], a[2]});
                break;
            default: break;
        }
        at += count;
    }
    auto typeOf = [&](uint32_t id) -> const Type* {
        auto it = types.find(id);
        return it == types.end() ? nullptr : &it->second;
    };
    // Tests for a decoration without adding to the map. The value lambda below does add: a missing
    // decoration reads as 0 and is then present, so wherever absence means something, this one has
    // to be asked first.
    auto has = [&](uint32_t id, uint32_t decoration) {
        auto it = decorations.find(id);
        return it != decorations.end() && it->second.count(decoration) != 0;
    };
    auto value = [&](uint32_t id, uint32_t decoration) { return decorations[id][decoration]; };

    for (const Variable& v : variables) {
        const Type* pointer = typeOf(v.pointerType);
        // Variables are declared through a pointer type, and the type of interest is what it
        // points to, its second operand. A variable whose type cannot be followed that way is left
        // out of the reflection.
        if (!pointer || pointer->op != kOpTypePointer || pointer->operands.size() < 2) continue;
        uint32_t pointee = pointer->operands[1];
        if (v.storage == kScPushConstant) {
            out->pushConstants = true;
            continue;
        }
        if (v.storage == kScInput || v.storage == kScOutput) {
            // Built-ins such as the position are supplied or consumed by the pipeline itself, so
            // they need no vertex attribute or attachment. A variable with no location of its own
            // is passed over too, since there would be no number to file it under.
            if (has(v.id, kDecBuiltIn) || !has(v.id, kDecLocation)) continue;
            const uint32_t location = value(v.id, kDecLocation);
            const Type* t = typeOf(pointee);
            uint32_t components = 1;
            // Splits a vector into its width and its scalar type: a vec3 leaves 3 components and a
            // float type. A scalar keeps the 1 set above, and other types go on unchanged to the
            // checks below.
            if (t && t->op == kOpTypeVector) {
                components = t->operands[1];
                t = typeOf(t->operands[0]);
            }
            if (v.storage == kScOutput) {
                // Attachments are numbered without gaps, so the highest location decides. Outputs
                // at locations 0 and 2 give 3, and Run makes an attachment for location 1 as well.
                out->outputs = std::max(out->outputs, location + 1);
                // The second operand of an integer type is its signedness, 1 for signed. The
                // attachment gets four components whatever the width of the output; only the
                // signed or unsigned kind has to agree with the shader.
                if (t && t->op == kOpTypeInt) {
                    const bool isSigned = t->operands.size() > 1 && t->operands[1] != 0;
                    out->integerOutputs[location] =
                        isSigned ? VK_FORMAT_R32G32B32A32_SINT : VK_FORMAT_R32G32B32A32_UINT;
                }
                continue;
            }
            // The three tables are indexed by the component count less one, so a vec3 takes
            // kFloat[2], the three-component format. An ivec2 takes kSint[1].
            static const VkFormat kFloat[] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                                              VK_FORMAT_R32G32B32A32_SFLOAT};
            static const VkFormat kSint[] = {VK_FORMAT_R32_SINT, VK_FORMAT_R32G32_SINT, VK_FORMAT_R32G32B32_SINT,
                                             VK_FORMAT_R32G32B32A32_SINT};
            static const VkFormat kUint[] = {VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32B32_UINT,
                                             VK_FORMAT_R32G32B32A32_UINT};
            // This check has to come before the tables are indexed, because a count outside 1 to 4
            // would read past them. Matrices, arrays and structures stop here, since after the
            // vector step their type is neither a float nor an integer.
            if (!t || components < 1 || components > 4 || (t->op != kOpTypeFloat && t->op != kOpTypeInt)) {
                *error = "vertex input at location " + std::to_string(location) + " is not a scalar or vector";
                return false;
            }
            const bool isSigned = t->op == kOpTypeInt && t->operands.size() > 1 && t->operands[1] != 0;
            out->inputs[location] = t->op == kOpTypeFloat ? kFloat[components - 1]
                                    : isSigned            ? kSint[components - 1]
                                                          : kUint[components - 1];
            continue;
        }
        // OpVariable also declares private and function-local variables, which need nothing from
        // the pipeline layout. They leave the loop here.
        if (v.storage != kScUniformConstant && v.storage != kScUniform && v.storage != kScStorageBuffer) continue;
        Resource r;
        r.set = value(v.id, kDecDescriptorSet);
        r.binding = value(v.id, kDecBinding);
        const Type* t = typeOf(pointee);
        // Peels arrays from the outside in and multiplies their lengths: a sampler array declared
        // [2][3] ends with a count of 6. A runtime array has no length and leaves the count alone.
        // The pointee id moves along with the type because the structure case below looks up a
        // decoration on it.
        while (t && (t->op == kOpTypeArray || t->op == kOpTypeRuntimeArray)) {
            if (t->op == kOpTypeArray) r.count *= constants[t->operands[1]];
            pointee = t->operands[0];
            t = typeOf(pointee);
        }
        if (!t) continue;
        if (t->op == kOpTypeSampledImage) {
            const Type* image = typeOf(t->operands[0]);
            // Dim Buffer (5): a texel buffer read through a sampler type.
            r.type = image && image->operands.size() > 1 && image->operands[1] == 5
                         ? VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER
                         : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        } else if (t->op == kOpTypeImage) {
            // In the stored operands of an image type, index 1 is the dimension (5 for a buffer)
            // and index 5 tells how it is used (2 for storage access without a sampler). A 2D
            // image with a 2 there becomes a storage image, and a buffer with a 1 a uniform texel
            // buffer.
            const bool buffer = t->operands.size() > 1 && t->operands[1] == 5;
            const bool storage = t->operands.size() > 5 && t->operands[5] == 2;
            r.type = buffer
                         ? (storage ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER)
                         : (storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
        } else if (t->op == kOpTypeSampler) {
            r.type = VK_DESCRIPTOR_TYPE_SAMPLER;
        } else if (t->op == kOpTypeStruct) {
            // SPIR-V has two ways to declare a storage buffer: the StorageBuffer class, or the
            // older Uniform class with BufferBlock on the structure. The decoration sits on the
            // type and not on the variable, so it is looked up by the pointee id left after the
            // arrays were peeled.
            r.type = v.storage == kScStorageBuffer || has(pointee, kDecBufferBlock) ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                                                    : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else {
            continue;
        }
        out->resources.push_back(r);
    }
    return true;
}

// ---- Output --------------------------------------------------------------------------------

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where plain char is signed: the bytes of a UTF-8 sequence would
                // be negative there, compare below 0x20 and be escaped one by one. With it they
                // reach the output unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Turns one statistic into a bare JSON value. The value is a union, so only the member that the
// format names may be read. A format not listed here becomes null, which keeps the object
// parseable.
std::string StatisticValue(const VkPipelineExecutableStatisticKHR& s) {
    switch (s.format) {
        case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR: return s.value.b32 ? "true" : "false";
        case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR: return std::to_string(s.value.i64);
        case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR: return std::to_string(s.value.u64);
        case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_FLOAT64_KHR: {
            std::ostringstream o;
            // Written with the stream's default six significant digits, so 1234567.0 comes out as
            // 1.23457e+06.
            o << s.value.f64;
            return o.str();
        }
        default: return "null";
    }
}

// An executable may cover several stages, and the first match wins: one with both the vertex and
// geometry bits is reported as "geometry". Run compares the returned text to choose the
// disassembly file, so the strings are more than labels.
const char* StageName(VkShaderStageFlags stages) {
    if (stages & VK_SHADER_STAGE_FRAGMENT_BIT) return "fragment";
    if (stages & VK_SHADER_STAGE_GEOMETRY_BIT) return "geometry";
    if (stages & VK_SHADER_STAGE_VERTEX_BIT) return "vertex";
    return "other";
}

// ---- Vulkan ---------------------------------------------------------------------------------

// A Vulkan structure with its type set and everything else zero.
template <typename T>
T Make(VkStructureType type) {
    T value{};
    value.sType = type;
    return value;
}

// What the validation layer said: each message a line on stderr, and counted.
VKAPI_ATTR VkBool32 VKAPI_CALL Validation(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // The user pointer is the counter that Run put into pUserData. Run reads it at the end to
    // decide whether the result may be printed.
    ++*static_cast<int*>(user);
    std::string text = data && data->pMessage ? data->pMessage : "(no message)";
    for (char& c : text)
        if (c == '\n') c = ' ';
    std::cerr << "radvstats: validation: " << text << "\n";
    // False lets the Vulkan call that caused the message carry on, so one run can report more than
    // one problem. True would ask the layer to abort that call.
    return VK_FALSE;
}

// Every object made, destroyed in reverse on the way out.
struct Vk {
    // The handles start out null, and the destructor skips the null ones. Run can therefore return
    // after any failed step and release just what had been made so far.
    VkInstance instance = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    // Not destroyed below: a physical device belongs to the instance and is only looked up.
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkShaderModule modules[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
    std::vector<VkDescriptorSetLayout> setLayouts;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkRenderPass renderPass = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Objects made from the device go before the device, and the messenger goes before the
    // instance it was made from. A new member has to be destroyed on the right side of those two
    // calls.
    ~Vk() {
        if (device) {
            if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
            if (renderPass) vkDestroyRenderPass(device, renderPass, nullptr);
            if (layout) vkDestroyPipelineLayout(device, layout, nullptr);
            for (VkDescriptorSetLayout l : setLayouts) vkDestroyDescriptorSetLayout(device, l, nullptr);
            for (VkShaderModule m : modules)
                if (m) vkDestroyShaderModule(device, m, nullptr);
            vkDestroyDevice(device, nullptr);
        }
        if (messenger) {
            // This is an extension function, so its address has to be asked from the instance,
            // which is one reason the instance must still exist here.
            auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
            if (destroy) destroy(instance, messenger, nullptr);
        }
        if (instance) vkDestroyInstance(instance, nullptr);
    }
};

// Prints the failure and hands back the exit code, so that a caller can write return Refused(...)
// and leave the clean-up to the destructor of Vk.
int Refused(const std::string& what, VkResult result) {
    std::cerr << "radvstats: " << what << " failed (VkResult " << result << ")\n";
    return kExitRefused;
}

bool HasExtension(VkPhysicalDevice device, const char* name) {
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    for (const auto& e : extensions)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// The command line after parsing, with the defaults for what was not given. An empty disassembly
// path means that none is written.
struct Options {
    std::string vertex, fragment, disasm, vertexDisasm;
    // Applies to the float and normalised outputs; an output that Reflect found to be of integer
    // type keeps its own integer format.
    VkFormat format = VK_FORMAT_R32G32B32A32_SFLOAT;
    VkPrimitiveTopology topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    bool validate = false;
};

int Usage(const std::string& problem) {
    std::cerr << "radvstats: " << problem
              << " (usage: radvstats VERT.spv FRAG.spv [--format rgba32f|rgba8] [--topology triangles|points]"
                 " [--validate] [--disasm FILE] [--vertex-disasm FILE])\n";
    return kExitBadInput;
}

// Both modules are read and reflected before Vulkan is touched, so bad input is told apart from a
// refusing driver. Throughout, index 0 is the vertex stage and index 1 the fragment stage, in the
// paths, modules, stage bits and shader handles alike. The JSON is collected in memory and printed
// as the last step, so a failed run leaves standard output empty.
int Run(const Options& options) {
    Module modules[2];
    const std::string paths[2] = {options.vertex, options.fragment};
    for (int i = 0; i < 2; ++i) {
        std::string error;
        if (!ReadSpirv(paths[i], &modules[i].words, &error) ||
            !Reflect(modules[i].words, &modules[i].reflection, &error)) {
            std::cerr << "radvstats: " << paths[i] << ": " << error << "\n";
            return kExitBadInput;
        }
    }

    // One layout binding per (set, binding), seen by the stages that use it.
    struct Binding {
        Resource resource;
        VkShaderStageFlags stages = 0;
    };
    // Set number, then binding number. The ordered map matters: the number of set layouts is taken
    // from its last key.
    std::map<uint32_t, std::map<uint32_t, Binding>> sets;
    const VkShaderStageFlags stageBits[2] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT};
    for (int i = 0; i < 2; ++i)
        for (const Resource& r : modules[i].reflection.resources) {
            Binding& b = sets[r.set][r.binding];
            // A fresh entry has no stage bits, which is how a first declaration is told from a
            // second. A uniform buffer that both stages declare at set 0, binding 1 ends as one
            // binding with both bits, whereas a different type or count is an error because a
            // layout has room for one description.
            if (b.stages != 0 && (b.resource.type != r.type || b.resource.count != r.count)) {
                std::cerr << "radvstats: set " << r.set << " binding " << r.binding
                          << " is declared twice, as two different resources\n";
                return kExitBadInput;
            }
            b.resource = r;
            b.stages |= stageBits[i];
        }

    Vk vk;
    auto app = Make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "radvstats";
    // Version 1.1 makes vkGetPhysicalDeviceProperties2, used below, a core function that needs no
    // instance extension.
    app.apiVersion = VK_API_VERSION_1_1;
    auto instanceInfo = Make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    instanceInfo.pApplicationInfo = &app;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* instanceExtensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    int complaints = 0;
    // Made with the instance too, so that what the layer says while it is made counts.
    auto messengerInfo =
        Make<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    messengerInfo.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // Not its performance hints: a vertex output that the fragment stage does not read (the
    // output copy's) costs only the vertex stage a move.
    messengerInfo.messageType =
        VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    messengerInfo.pfnUserCallback = Validation;
    messengerInfo.pUserData = &complaints;
    // The layer is looked for first so that its absence gets a message with its name instead of a
    // bare error code from vkCreateInstance. The debug extension is requested in this branch only,
    // so a run without --validate does not depend on it.
    if (options.validate) {
        uint32_t layerCount = 0;
        vkEnumerateInstanceLayerProperties(&layerCount, nullptr);
        std::vector<VkLayerProperties> available(layerCount);
        vkEnumerateInstanceLayerProperties(&layerCount, available.data());
        bool found = false;
        for (const auto& l : available) found = found || std::strcmp(l.layerName, layers[0]) == 0;
        if (!found) {
            std::cerr << "radvstats: --validate needs " << layers[0] << " (Debian's vulkan-validationlayers)\n";
            return kExitBadInput;
        }
        instanceInfo.enabledLayerCount = 1;
        instanceInfo.ppEnabledLayerNames = layers;
        instanceInfo.enabledExtensionCount = 1;
        instanceInfo.ppEnabledExtensionNames = instanceExtensions;
        instanceInfo.pNext = &messengerInfo;
    }
    VkResult result = vkCreateInstance(&instanceInfo, nullptr, &vk.instance);
    if (result != VK_SUCCESS) return Refused("vkCreateInstance", result);
    if (options.validate) {
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(vk.instance, "vkCreateDebugUtilsMessengerEXT"));
        if (!create)
            return Refused("vkGetInstanceProcAddr(vkCreateDebugUtilsMessengerEXT)", VK_ERROR_EXTENSION_NOT_PRESENT);
        result = create(vk.instance, &messengerInfo, nullptr, &vk.messenger);
        if (result != VK_SUCCESS) return Refused("vkCreateDebugUtilsMessengerEXT", result);
    }

    uint32_t deviceCount = 0;
    vkEnumeratePhysicalDevices(vk.instance, &deviceCount, nullptr);
    std::vector<VkPhysicalDevice> devices(deviceCount);
    vkEnumeratePhysicalDevices(vk.instance, &deviceCount, devices.data());
    // Takes the first device, in the order the loader lists them, that offers the extension. The
    // later ones are not looked at.
    for (VkPhysicalDevice d : devices)
        if (HasExtension(d, VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME)) {
            vk.physical = d;
            break;
        }
    if (!vk.physical) {
        std::cerr << "radvstats: no Vulkan device with " VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME << " ("
                  << deviceCount << " devices)\n";
        return kExitRefused;
    }
    auto driver = Make<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    auto properties2 = Make<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    // Has to be linked before the query: one call then fills both structures, and the driver's
    // name and version text go into the JSON.
    properties2.pNext = &driver;
    vkGetPhysicalDeviceProperties2(vk.physical, &properties2);
    const VkPhysicalDeviceProperties& properties = properties2.properties;

    uint32_t queueCount = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(vk.physical, &queueCount, nullptr);
    std::vector<VkQueueFamilyProperties> queues(queueCount);
    vkGetPhysicalDeviceQueueFamilyProperties(vk.physical, &queueCount, queues.data());
    // The family count doubles as "none found", since valid indices stop below it. The loop
    // condition tests the same value and so ends at the first graphics family.
    uint32_t graphics = queueCount;
    for (uint32_t q = 0; q < queueCount && graphics == queueCount; ++q)
        if (queues[q].queueFlags & VK_QUEUE_GRAPHICS_BIT) graphics = q;
    if (graphics == queueCount) {
        std::cerr << "radvstats: " << properties.deviceName << " has no graphics queue\n";
        return kExitRefused;
    }
    const float priority = 1.0f;
    // Nothing is submitted to this queue and it is not even fetched. It is here because a device
    // is created together with its queues.
    auto queueInfo = Make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queueInfo.queueFamilyIndex = graphics;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    auto executableFeature = Make<VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR);
    // Enabling the extension by name is not enough. The capture flags on the pipeline are valid
    // only with this feature switched on, which is why the structure is chained into the device's
    // creation.
    executableFeature.pipelineExecutableInfo = VK_TRUE;
    const char* extensions[] = {VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME};
    auto deviceInfo = Make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    deviceInfo.pNext = &executableFeature;
    deviceInfo.queueCreateInfoCount = 1;
    deviceInfo.pQueueCreateInfos = &queueInfo;
    deviceInfo.enabledExtensionCount = 1;
    deviceInfo.ppEnabledExtensionNames = extensions;
    result = vkCreateDevice(vk.physical, &deviceInfo, nullptr, &vk.device);
    if (result != VK_SUCCESS) return Refused("vkCreateDevice", result);

    auto getProperties = reinterpret_cast<PFN_vkGetPipelineExecutablePropertiesKHR>(
        vkGetDeviceProcAddr(vk.device, "vkGetPipelineExecutablePropertiesKHR"));
    auto getStatistics = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        vkGetDeviceProcAddr(vk.device, "vkGetPipelineExecutableStatisticsKHR"));
    auto getRepresentations = reinterpret_cast<PFN_vkGetPipelineExecutableInternalRepresentationsKHR>(
        vkGetDeviceProcAddr(vk.device, "vkGetPipelineExecutableInternalRepresentationsKHR"));
    if (!getProperties || !getStatistics || !getRepresentations) {
        std::cerr << "radvstats: " << properties.deviceName << " gives no pipeline executable functions\n";
        return kExitRefused;
    }

    for (int i = 0; i < 2; ++i) {
        auto moduleInfo = Make<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
        // In bytes, while the module is held in 32-bit words.
        moduleInfo.codeSize = modules[i].words.size() * 4;
        moduleInfo.pCode = modules[i].words.data();
        result = vkCreateShaderModule(vk.device, &moduleInfo, nullptr, &vk.modules[i]);
        if (result != VK_SUCCESS) return Refused("vkCreateShaderModule for " + paths[i], result);
    }

    // Sets 0 to the highest used, the ones in between empty.
    const uint32_t setCount = sets.empty() ? 0 : sets.rbegin()->first + 1;
    for (uint32_t s = 0; s < setCount; ++s) {
        std::vector<VkDescriptorSetLayoutBinding> bindings;
        // For a set number that no shader uses, the lookup adds an empty entry, and the layout is
        // made with no bindings. The gap must be filled because a layout's position in the array
        // is its set number: with sets 0 and 2 in use, three layouts are needed.
        for (const auto& [number, b] : sets[s])
            bindings.push_back({number, b.resource.type, b.resource.count, b.stages, nullptr});
        auto setInfo = Make<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        setInfo.bindingCount = static_cast<uint32_t>(bindings.size());
        setInfo.pBindings = bindings.data();
        VkDescriptorSetLayout l = VK_NULL_HANDLE;
        result = vkCreateDescriptorSetLayout(vk.device, &setInfo, nullptr, &l);
        if (result != VK_SUCCESS) return Refused("vkCreateDescriptorSetLayout", result);
        // Stored as soon as it exists, so that it is released even if a later set fails.
        vk.setLayouts.push_back(l);
    }
    // Push constants are not sized from the module: the whole guaranteed range covers any.
    VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                             properties.limits.maxPushConstantsSize};
    // One range, visible to both stages, is enough as soon as either stage has a push constant
    // block. Without one the count below is 0 and the range is ignored.
    const bool anyPush = modules[0].reflection.pushConstants || modules[1].reflection.pushConstants;
    auto layoutInfo = Make<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    layoutInfo.setLayoutCount = static_cast<uint32_t>(vk.setLayouts.size());
    layoutInfo.pSetLayouts = vk.setLayouts.data();
    layoutInfo.pushConstantRangeCount = anyPush ? 1 : 0;
    layoutInfo.pPushConstantRanges = &push;
    result = vkCreatePipelineLayout(vk.device, &layoutInfo, nullptr, &vk.layout);
    if (result != VK_SUCCESS) return Refused("vkCreatePipelineLayout", result);

    // At least one attachment is made, even for a fragment stage that writes no colour.
    const uint32_t colourCount = std::max(1u, modules[1].reflection.outputs);
    std::vector<VkAttachmentDescription> attachments(colourCount);
    std::vector<VkAttachmentReference> references(colourCount);
    for (uint32_t c = 0; c < colourCount; ++c) {
        // With a uint output at location 1 and --format rgba8, attachment 1 is R32G32B32A32_UINT
        // while attachment 0 stays R8G8B8A8_UNORM.
        const auto integer = modules[1].reflection.integerOutputs.find(c);
        const VkFormat format =
            integer != modules[1].reflection.integerOutputs.end() ? integer->second : options.format;
        // clang-format off
        attachments[c] = {0, format, VK_SAMPLE_COUNT_1_BIT, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                          VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                          VK_ATTACHMENT_STORE_OP_DONT_CARE, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        // clang-format on
        references[c] = {c, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    }
    // A fragment output at location n writes to the n-th entry of pColorAttachments. The
    // references were filled with their own index, so location, reference and attachment number
    // are the same.
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = colourCount;
    subpass.pColorAttachments = references.data();
    auto passInfo = Make<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    passInfo.attachmentCount = colourCount;
    passInfo.pAttachments = attachments.data();
    passInfo.subpassCount = 1;
    passInfo.pSubpasses = &subpass;
    result = vkCreateRenderPass(vk.device, &passInfo, nullptr, &vk.renderPass);
    if (result != VK_SUCCESS) return Refused("vkCreateRenderPass", result);

    VkPipelineShaderStageCreateInfo stages[2];
    for (int i = 0; i < 2; ++i) {
        stages[i] = Make<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        stages[i].stage = static_cast<VkShaderStageFlagBits>(stageBits[i]);
        stages[i].module = vk.modules[i];
        // The entry point has to be called main in both modules. Reflect does not read entry
        // points, so another name comes to light only when the pipeline is built.
        stages[i].pName = "main";
    }
    // Each vertex input its own buffer, as wide as a vec4.
    std::vector<VkVertexInputBindingDescription> vertexBindings;
    std::vector<VkVertexInputAttributeDescription> vertexAttributes;
    // Bindings are numbered in sequence while the locations keep the shader's numbers: inputs at
    // locations 0 and 3 get bindings 0 and 1. The stride of 16 bytes is four 32-bit components,
    // the widest format Reflect hands out.
    for (const auto& [location, format] : modules[0].reflection.inputs) {
        const uint32_t binding = static_cast<uint32_t>(vertexBindings.size());
        vertexBindings.push_back({binding, 16, VK_VERTEX_INPUT_RATE_VERTEX});
        vertexAttributes.push_back({location, binding, format, 0});
    }
    auto vertexInput =
        Make<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    vertexInput.vertexBindingDescriptionCount = static_cast<uint32_t>(vertexBindings.size());
    vertexInput.pVertexBindingDescriptions = vertexBindings.data();
    vertexInput.vertexAttributeDescriptionCount = static_cast<uint32_t>(vertexAttributes.size());
    vertexInput.pVertexAttributeDescriptions = vertexAttributes.data();
    auto assembly =
        Make<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    assembly.topology = options.topology;
    // The counts are still required, but the pointers to the rectangles may stay null because both
    // states are declared dynamic below.
    auto viewport = Make<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    auto raster =
        Make<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    raster.lineWidth = 1.0f;
    auto multisample =
        Make<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // One entry per attachment, matching the subpass's colour count. Blending itself stays off
    // through the zeroed fields.
    std::vector<VkPipelineColorBlendAttachmentState> blends(colourCount);
    for (auto& b : blends) {
        b = {};
        // A zeroed mask would write no channel, which would let a driver remove the code that
        // computes the colours and so change the statistics.
        b.colorWriteMask =
            VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    }
    auto blend = Make<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    blend.attachmentCount = colourCount;
    blend.pAttachments = blends.data();
    const VkDynamicState dynamicStates[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto dynamic = Make<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamicStates;

    auto pipelineInfo = Make<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    // Both flags must be set when the pipeline is created: the statistics and representations
    // queried below may be asked only of a pipeline built with them.
    pipelineInfo.flags =
        VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR | VK_PIPELINE_CREATE_CAPTURE_INTERNAL_REPRESENTATIONS_BIT_KHR;
    pipelineInfo.stageCount = 2;
    pipelineInfo.pStages = stages;
    pipelineInfo.pVertexInputState = &vertexInput;
    pipelineInfo.pInputAssemblyState = &assembly;
    pipelineInfo.pViewportState = &viewport;
    pipelineInfo.pRasterizationState = &raster;
    pipelineInfo.pMultisampleState = &multisample;
    pipelineInfo.pColorBlendState = &blend;
    pipelineInfo.pDynamicState = &dynamic;
    pipelineInfo.layout = vk.layout;
    pipelineInfo.renderPass = vk.renderPass;
    // No pipeline cache object is passed in.
    result = vkCreateGraphicsPipelines(vk.device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &vk.pipeline);
    if (result != VK_SUCCESS) return Refused("vkCreateGraphicsPipelines", result);

    auto pipelineRef = Make<VkPipelineInfoKHR>(VK_STRUCTURE_TYPE_PIPELINE_INFO_KHR);
    pipelineRef.pipeline = vk.pipeline;
    uint32_t executableCount = 0;
    getProperties(vk.device, &pipelineRef, &executableCount, nullptr);
    // The array is filled with a prototype because the driver expects sType to be set in the
    // elements it writes to. The same pattern returns for the statistics and the representations.
    std::vector<VkPipelineExecutablePropertiesKHR> executables(
        executableCount, Make<VkPipelineExecutablePropertiesKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_PROPERTIES_KHR));
    getProperties(vk.device, &pipelineRef, &executableCount, executables.data());

    std::ostringstream json;
    json << "{\"device\": " << JsonString(properties.deviceName)
         << ", \"driver\": " << JsonString(std::string(driver.driverName) + " " + driver.driverInfo)
         << ", \"executables\": [";
    for (uint32_t e = 0; e < executableCount; ++e) {
        auto which = Make<VkPipelineExecutableInfoKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR);
        which.pipeline = vk.pipeline;
        // The index into the list that getProperties returned, so executables[e] describes the
        // same executable as the statistics read here.
        which.executableIndex = e;
        uint32_t statCount = 0;
        getStatistics(vk.device, &which, &statCount, nullptr);
        std::vector<VkPipelineExecutableStatisticKHR> stats(
            statCount, Make<VkPipelineExecutableStatisticKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR));
        getStatistics(vk.device, &which, &statCount, stats.data());
        const char* stage = StageName(executables[e].stages);
        json << (e ? ", " : "") << "{\"stage\": \"" << stage << "\", \"name\": " << JsonString(executables[e].name)
             << ", \"subgroupSize\": " << executables[e].subgroupSize << ", \"statistics\": {";
        for (uint32_t s = 0; s < statCount; ++s)
            json << (s ? ", " : "") << JsonString(stats[s].name) << ": " << StatisticValue(stats[s]);
        json << "}}";

        // A stage other than these two yields an empty path. The choice produces a temporary
        // string, which the const reference keeps alive to the end of the iteration.
        const std::string& disasmPath = std::string(stage) == "fragment" ? options.disasm
                                        : std::string(stage) == "vertex" ? options.vertexDisasm
                                                                         : std::string();
        // Skips the disassembly alone; the statistics of this executable are already in the JSON.
        if (disasmPath.empty()) continue;
        uint32_t reprCount = 0;
        getRepresentations(vk.device, &which, &reprCount, nullptr);
        std::vector<VkPipelineExecutableInternalRepresentationKHR> reprs(
            reprCount, Make<VkPipelineExecutableInternalRepresentationKHR>(
                           VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INTERNAL_REPRESENTATION_KHR));
        getRepresentations(vk.device, &which, &reprCount, reprs.data());
        // Representations take three calls: one for their number, one with null data pointers for
        // their sizes, and one that fills the buffers allocated here. The buffers have to stay in
        // place until the text is written out below.
        std::vector<std::vector<char>> texts(reprCount);
        for (uint32_t r = 0; r < reprCount; ++r) {
            texts[r].resize(reprs[r].dataSize);
            reprs[r].pData = texts[r].data();
        }
        getRepresentations(vk.device, &which, &reprCount, reprs.data());
        // The machine code is the last representation (after the compiler's own IRs); RADV
        // names it "Assembly".
        int pick = -1;
        // The last matching name wins. Without a match the last representation is taken, so index
        // 2 of three, and -1 remains only when the driver returned none.
        for (uint32_t r = 0; r < reprCount; ++r)
            if (std::strstr(reprs[r].name, "Assembly") || std::strstr(reprs[r].name, "Disassembly")) pick = int(r);
        if (pick < 0 && reprCount > 0) pick = int(reprCount) - 1;
        if (pick < 0) {
            std::cerr << "radvstats: " << properties.deviceName << " gives no disassembly of the " << stage
                      << " stage\n";
            return kExitRefused;
        }
        std::ofstream out(disasmPath, std::ios::binary);
        // Stops at the first zero byte, so a terminator does not end up in the file. The size
        // limit keeps the scan inside the buffer if the text has no terminator.
        out.write(texts[pick].data(), static_cast<std::streamsize>(strnlen(texts[pick].data(), texts[pick].size())));
        // One test serves two failures, because writing to a stream that could not be opened fails
        // too.
        if (!out) {
            std::cerr << "radvstats: cannot write " << disasmPath << "\n";
            return kExitBadInput;
        }
    }
    json << "]}\n";
    // Checked after the pipeline has been built and queried, so that messages from those calls
    // count. The JSON is then withheld, but disassembly files asked for have been written by this
    // point.
    if (complaints > 0) {
        std::cerr << "radvstats: the validation layer found " << complaints << " problem"
                  << (complaints == 1 ? "" : "s") << "\n";
        return kExitRefused;
    }
    std::cout << json.str();
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::string> files;
    // Options and files may be mixed in any order. Only the order of the two files matters: the
    // vertex stage comes first.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so the loop does not
        // read it again as a file or an option. It returns false when the option is the last
        // argument, and whatever follows is accepted, even text that begins with two dashes.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        if (arg == "--disasm") {
            if (!value(&options.disasm)) return Usage("--disasm needs a file");
        } else if (arg == "--vertex-disasm") {
            if (!value(&options.vertexDisasm)) return Usage("--vertex-disasm needs a file");
        } else if (arg == "--format") {
            std::string f;
            if (!value(&f)) return Usage("--format needs a value");
            if (f == "rgba32f")
                options.format = VK_FORMAT_R32G32B32A32_SFLOAT;
            else if (f == "rgba8")
                options.format = VK_FORMAT_R8G8B8A8_UNORM;
            else
                return Usage("bad --format \"" + f + "\"");
        } else if (arg == "--validate") {
            options.validate = true;
        } else if (arg == "--topology") {
            std::string t;
            if (!value(&t)) return Usage("--topology needs a value");
            if (t == "triangles")
                options.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
            else if (t == "points")
                options.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
            else
                return Usage("bad --topology \"" + t + "\"");
        } else if (arg.rfind("--", 0) == 0) {
            // Reached after the known options have been tried, so a misspelt one is reported
            // instead of being counted as a file. An argument with a single dash does not match
            // and is kept as a file name.
            return Usage("unknown option \"" + arg + "\"");
        } else {
            files.push_back(arg);
        }
    }
    // Checked after the whole command line has been read, so a faulty option is reported before a
    // missing file.
    if (files.size() != 2) return Usage("give a vertex and a fragment SPIR-V file");
    options.vertex = files[0];
    options.fragment = files[1];
    return Run(options);
}
