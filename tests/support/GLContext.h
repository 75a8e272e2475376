// The one headless GL context of a test process. Every GPU test renders in it: made on first
// use, made current again on every call, and kept until the process ends (static GL owners and
// plug-in instances may outlive any one test). Tests that are about contexts themselves (a
// second context, a context that goes away) make their own host::HeadlessGL.
#pragma once

#include "host/gl/HeadlessGL.h"

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// The shared context, current on return; null when none can be made (the reason in *why, and
// reported once as a test failure).
inline host::HeadlessGL* SharedGL(std::string* why = nullptr) {
    static std::string error;
    static host::HeadlessGL* const gl = [] {
        auto* made = new host::HeadlessGL();
        if (made->Create(&error)) return made;
        ADD_FAILURE() << "no headless GL context: " << error;
        delete made;
        return static_cast<host::HeadlessGL*>(nullptr);
    }();
    if (gl) gl->MakeCurrent();
    if (!gl && why) *why = error;
    return gl;
}

// A fixture whose tests run with the shared context current (they fail without one).
class GLTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(SharedGL(), nullptr) << "no GL context"; }
};

}  // namespace testsupport
