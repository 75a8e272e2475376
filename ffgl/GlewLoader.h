// Loads the GL entry points through GLEW once per process, at the first GL instantiation.
#pragma once

namespace ffglex {

// True when the entry points we use are present. Attempted once: after a failure every
// later call fails too, without trying again.
bool LoadGLOnce();

}  // namespace ffglex
