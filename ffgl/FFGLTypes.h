// Binary interface between an FFGL 2.x host and this plug-in: the scalar types,
// result codes, function codes, constants and records, laid out exactly as hosts
// expect them. Host code (host/) includes this header too, and nothing else of ffgl/.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
// On 32-bit Windows the calling convention decides who clears the stack, so host and plug-in must
// agree on it; 64-bit Windows ignores the keyword.
#define FF_CALL __stdcall
#define FF_EXPORT extern "C" __declspec(dllexport)
#else
#define FF_CALL
// C linkage keeps the exported name free of C++ decoration, so a host can look it up by its plain
// text; the attribute keeps it visible even when a build hides symbols by default.
#define FF_EXPORT extern "C" __attribute__((visibility("default")))
#endif

typedef std::uint32_t FFUInt32;
typedef std::uint64_t FFUInt64;
typedef unsigned int FFGLName;  // same width as GLuint, without pulling in GL headers

// The function code tells which member is in force. With 8-byte pointers UIntValue covers half of
// the union, so code that sets it must not expect a meaningful PointerValue.
union FFMixed {
    FFUInt32 UIntValue;
    void* PointerValue;
};
typedef void* FFInstanceID;

// Result values.
constexpr FFUInt32 FF_SUCCESS = 0;
constexpr FFUInt32 FF_FAIL = 0xFFFFFFFFu;
// Result names share numbers: 0 is success, false and unsupported, 1 is true and supported. A
// caller therefore needs the function code to read a result.
constexpr FFUInt32 FF_TRUE = 1;
constexpr FFUInt32 FF_FALSE = 0;
constexpr FFUInt32 FF_SUPPORTED = 1;
constexpr FFUInt32 FF_UNSUPPORTED = 0;

// Function codes.
enum : FFUInt32 {
    // The values are written out because the number is the contract with the host: a code may not
    // be renumbered, and the retired ones keep their numbers taken.
    FF_GET_INFO = 0,
    FF_INITIALISE_V1_RETIRED = 1,
    FF_DEINITIALISE = 2,
    FF_PROCESS_FRAME_RETIRED = 3,
    FF_GET_NUM_PARAMETERS = 4,
    FF_GET_PARAMETER_NAME = 5,
    FF_GET_PARAMETER_DEFAULT = 6,
    FF_GET_PARAMETER_DISPLAY = 7,
    FF_SET_PARAMETER = 8,
    FF_GET_PARAMETER = 9,
    FF_GET_PLUGIN_CAPS = 10,
    FF_INSTANTIATE_RETIRED = 11,
    FF_DEINSTANTIATE_RETIRED = 12,
    FF_GET_EXTENDED_INFO = 13,
    FF_PROCESS_FRAME_COPY_RETIRED = 14,
    FF_GET_PARAMETER_TYPE = 15,
    FF_GET_INPUT_STATUS = 16,
    FF_PROCESS_OPENGL = 17,
    FF_INSTANTIATE_GL = 18,
    FF_DEINSTANTIATE_GL = 19,
    FF_SET_TIME = 20,
    FF_CONNECT = 21,
    FF_DISCONNECT = 22,
    FF_RESIZE = 23,
    // The numbers jump from 23 to 31 here; counting on from the previous entry would give 24.
    FF_GET_NUM_PARAMETER_ELEMENTS = 31,
    FF_GET_PARAMETER_USAGE = 32,
    FF_GET_PLUGIN_SHORT_NAME = 33,
    FF_INITIALISE_V2 = 34,
    FF_GET_PARAMETER_ELEMENT_NAME = 35,
    FF_GET_PARAMETER_ELEMENT_VALUE = 36,
    FF_SET_PARAMETER_ELEMENT_VALUE = 37,
    FF_SET_BEAT_INFO = 38,
    FF_SET_HOST_INFO = 39,
    FF_SET_SAMPLE_RATE = 40,
    FF_GET_RANGE = 41,
    FF_GET_THUMBNAIL = 42,
    FF_GET_NUM_FILE_PARAMETER_EXTENSIONS = 43,
    FF_GET_FILE_PARAMETER_EXTENSION = 44,
    FF_GET_PARAMETER_VISIBILITY = 45,
    FF_GET_PARAMETER_EVENTS = 46,
    FF_GET_NUM_ELEMENT_SEPARATORS = 47,
    FF_GET_SEPARATOR_ELEMENT_INDEX = 48,
    FF_ENABLE_PLUGIN_CAP = 49,
    FF_GET_PARAMETER_GROUP = 50,
    FF_GET_PARAMETER_DISPLAY_NAME = 51,
};

// Plug-in types.
enum : FFUInt32 { FF_EFFECT = 0, FF_SOURCE = 1, FF_MIXER = 2 };

// Capability codes.
enum : FFUInt32 {
    FF_CAP_SET_TIME = 5,
    FF_CAP_MINIMUM_INPUT_FRAMES = 10,
    FF_CAP_MAXIMUM_INPUT_FRAMES = 11,
    FF_CAP_TOP_LEFT_TEXTURE_ORIENTATION = 16,
};

// Parameter types.
enum : FFUInt32 {
    // The values have gaps between them, up to 203, so they cannot serve as indexes into a dense
    // table.
    FF_TYPE_BOOLEAN = 0,
    FF_TYPE_EVENT = 1,
    FF_TYPE_RED = 2,
    FF_TYPE_GREEN = 3,
    FF_TYPE_BLUE = 4,
    FF_TYPE_XPOS = 5,
    FF_TYPE_YPOS = 6,
    FF_TYPE_STANDARD = 10,
    FF_TYPE_OPTION = 11,
    FF_TYPE_BUFFER = 12,
    FF_TYPE_INTEGER = 13,
    FF_TYPE_FILE = 14,
    FF_TYPE_TEXT = 100,
    FF_TYPE_HUE = 200,
    FF_TYPE_SATURATION = 201,
    FF_TYPE_BRIGHTNESS = 202,
    FF_TYPE_ALPHA = 203,
};

enum : FFUInt32 { FF_INPUT_NOT_IN_USE = 0, FF_INPUT_IN_USE = 1 };
enum : FFUInt32 { FF_USAGE_STANDARD = 0, FF_USAGE_FFT = 1 };

// Separate bits, so one event can carry several: visibility and value together are 0x5.
constexpr FFUInt64 FF_EVENT_FLAG_VISIBILITY = 0x1;
constexpr FFUInt64 FF_EVENT_FLAG_DISPLAY_NAME = 0x2;
constexpr FFUInt64 FF_EVENT_FLAG_VALUE = 0x4;

// Records (C layout, natural alignment).
struct PluginInfoStruct {
    FFUInt32 APIMajorVersion;
    FFUInt32 APIMinorVersion;
    // A four-character id or a sixteen-character name fills its array with no room for a
    // terminator, so readers must go by the array size.
    char PluginUniqueID[4];
    char PluginName[16];
    FFUInt32 PluginType;
};

// With 8-byte pointers, four bytes of padding follow FreeFrameExtendedDataSize, which puts the
// data block at offset 32 and makes the record 40 bytes.
struct PluginExtendedInfoStruct {
    FFUInt32 PluginMajorVersion;
    FFUInt32 PluginMinorVersion;
    const char* Description;
    const char* About;
    FFUInt32 FreeFrameExtendedDataSize;
    void* FreeFrameExtendedDataBlock;
};

// The union is aligned like a pointer, so with 8-byte pointers it starts at offset 8, after four
// bytes of padding.
struct SetParameterStruct {
    FFUInt32 ParameterNumber;
    FFMixed NewParameterValue;
};

struct SetBeatinfoStruct {
    float bpm;
    float barPhase;
};

struct SetHostinfoStruct {
    const char* name;
    const char* version;
};

struct RangeStruct {
    float min;
    float max;
};

struct GetRangeStruct {
    FFUInt32 parameterNumber;
    RangeStruct range;
};

struct StringBufferStruct {
    char* address;
    FFUInt32 maxToWrite;
};

struct GetStringStruct {
    FFUInt32 parameterNumber;
    StringBufferStruct stringBuffer;
};

struct GetThumbnailStruct {
    FFUInt32 width;
    FFUInt32 height;
    void* rgbaPixelBuffer;
};

struct FFGLViewportStruct {
    FFGLName x, y, width, height;
};

// Width and Height are the used part of a texture allocated at the hardware size, so the largest
// coordinate to sample is their ratio: 1920 of 2048 gives 0.9375.
struct FFGLTextureStruct {
    FFUInt32 Width, Height;
    FFUInt32 HardwareWidth, HardwareHeight;
    FFGLName Handle;
};

// inputTextures points to a list of pointers, not of records, so a reader checks numInputTextures
// before following an entry.
struct ProcessOpenGLStruct {
    FFUInt32 numInputTextures;
    FFGLTextureStruct** inputTextures;
    FFGLName HostFBO;
};

struct GetParameterElementNameStruct {
    FFUInt32 ParameterNumber;
    FFUInt32 ElementNumber;
};
// One type under two names: a change to the record's layout changes both calls, and the 8-byte
// check below covers both.
typedef GetParameterElementNameStruct GetParameterElementValueStruct;

struct SetParameterElementValueStruct {
    FFUInt32 ParameterNumber;
    FFUInt32 ElementNumber;
    FFMixed NewParameterValue;
};

struct GetSeparatorElementIndexStruct {
    FFUInt32 ParameterNumber;
    FFUInt32 SeparatorIndex;
};

struct GetFileParameterExtensionStruct {
    FFUInt32 ParameterNumber;
    FFUInt32 ExtensionNumber;
};

// Where a 64-bit integer is aligned to eight bytes, four bytes of padding follow the number, so an
// event takes 16 bytes in the list.
struct ParamEventStruct {
    FFUInt32 ParameterNumber;
    FFUInt64 eventFlags;
};

struct GetParamEventsStruct {
    FFUInt32 numEvents;
    ParamEventStruct* events;
};

typedef void(FF_CALL* FFLogCallback)(char* text);
typedef FFMixed(FF_CALL* FF_Main_FuncPtr)(FFUInt32 code, FFMixed input, FFInstanceID instance);

// Layout checks: these are what hosts compiled against the published interface expect.
static_assert(sizeof(FFMixed) == sizeof(void*), "FFMixed is pointer-sized");
// A mismatch stops the build instead of letting a host read shifted fields. The records from here
// to the conditional block contain no pointers, so their sizes hold for 32-bit and 64-bit builds
// alike.
static_assert(sizeof(PluginInfoStruct) == 32, "plug-in information record");
static_assert(offsetof(PluginInfoStruct, PluginUniqueID) == 8, "unique id offset");
static_assert(offsetof(PluginInfoStruct, PluginName) == 12, "name offset");
static_assert(offsetof(PluginInfoStruct, PluginType) == 28, "type offset");
static_assert(sizeof(FFGLViewportStruct) == 16, "viewport record");
static_assert(sizeof(FFGLTextureStruct) == 20, "texture record");
static_assert(offsetof(FFGLTextureStruct, Handle) == 16, "texture handle offset");
static_assert(sizeof(SetBeatinfoStruct) == 8, "beat record");
static_assert(sizeof(RangeStruct) == 8, "range record");
static_assert(offsetof(GetRangeStruct, range) == 4, "get-range record");
static_assert(sizeof(GetRangeStruct) == 12, "get-range record size");
static_assert(sizeof(GetParameterElementNameStruct) == 8, "element record");
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFull
// These sizes count the padding that 8-byte pointers bring; with 4-byte pointers
// SetParameterStruct would take 8 bytes, not 16, hence the condition around them.
static_assert(sizeof(SetParameterStruct) == 16, "set-parameter record");
static_assert(offsetof(SetParameterStruct, NewParameterValue) == 8, "set-parameter value offset");
static_assert(sizeof(PluginExtendedInfoStruct) == 40, "extended information record");
static_assert(offsetof(PluginExtendedInfoStruct, Description) == 8, "description offset");
static_assert(offsetof(PluginExtendedInfoStruct, FreeFrameExtendedDataBlock) == 32, "data block offset");
static_assert(sizeof(StringBufferStruct) == 16, "string buffer record");
static_assert(offsetof(GetStringStruct, stringBuffer) == 8, "get-string record");
static_assert(sizeof(GetThumbnailStruct) == 16, "thumbnail record");
static_assert(sizeof(ProcessOpenGLStruct) == 24, "process record");
static_assert(offsetof(ProcessOpenGLStruct, inputTextures) == 8, "input list offset");
static_assert(offsetof(ProcessOpenGLStruct, HostFBO) == 16, "host framebuffer offset");
static_assert(sizeof(SetParameterElementValueStruct) == 16, "set-element record");
static_assert(offsetof(SetParameterElementValueStruct, NewParameterValue) == 8, "set-element value offset");
static_assert(sizeof(ParamEventStruct) == 16, "event record");
static_assert(offsetof(ParamEventStruct, eventFlags) == 8, "event flags offset");
static_assert(sizeof(GetParamEventsStruct) == 16, "events record");
static_assert(sizeof(SetHostinfoStruct) == 16, "host-info record");
#endif
