// Where ffglhost's input frames come from: one PNG (the same every frame), a numbered PNG
// sequence (a printf-style pattern such as clip_%05d.png, looping at its end), or the built-in
// clip synthetic:dancer (on black: synthetic:dancer-on-black; held in its first pose:
// synthetic:dancer-still), any video file ffmpeg reads (decoded as it plays, keeping its
// alpha), or a camera (camera[:DEVICE], video4linux2 through ffmpeg, read as it delivers).
// Every frame is handed out premultiplied, at the requested size.
#pragma once

#include "host/media/Image.h"

#include <memory>
#include <string>

namespace host {

class InputSource {
public:
    virtual ~InputSource() = default;
    // Opens and checks the source named by spec. Returns null with a one-line reason if it
    // is unusable (missing file, broken pattern, unknown synthetic clip).
    static std::unique_ptr<InputSource> Open(const std::string& spec, std::string* error);

    // The size of the source's own pictures, if it has one (synthetic clips have none).
    virtual bool NaturalSize(int* width, int* height) const = 0;
    // A video's own frame rate and length in frames; 0 when the source has none.
    virtual double NaturalFps() const { return 0.0; }
    virtual int NaturalFrameCount() const { return 0; }
    // Whether the source's pictures carry their own alpha (a video without it needs a key).
    virtual bool HasAlpha() const { return true; }
    // Frame index at frame rate fps, premultiplied, top row first, width x height. Videos are
    // read in order: asking for frames in order costs one decode each; a video shorter than the
    // render loops.
    virtual bool Frame(int index, double fps, int width, int height, Image* out, std::string* error) = 0;
};

// Checks a PNG sequence pattern: exactly one integer conversion (%d, %5d, %05d), other
// percent signs doubled. Anything else is refused: the pattern goes to snprintf.
bool IsValidSequencePattern(const std::string& pattern);

}  // namespace host
