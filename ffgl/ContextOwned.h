// GL names belong to the context they were made in: in any other context the same numbers
// may name that context's own objects. Every owner of names records its context
// (platform::CurrentGLContext) when it makes them and asks here before it deletes them.
#pragma once

namespace ffglex {

// True when `context` is the current one, so its names may be deleted now. Otherwise the
// owner leaves its names alone, which leaks them in a context that is going away instead
// of deleting what another, live context holds under the same numbers; the host's log
// hears of it once per process.
bool MayDeleteNamesOf(void* context);

}  // namespace ffglex
