// The full-screen quad shared by the main pass and every engine pass: six vertices drawn
// as triangles, uv (two floats) then clip position (three floats) per vertex.
#pragma once

#include <GL/glew.h>

namespace ffglex {

class FFGLScreenQuad {
public:
    // Vertex layout that the vertex shaders rely on.
    static constexpr GLuint kPositionLocation = 0;
    static constexpr GLuint kUVLocation = 1;
    static constexpr GLsizei kStride = 5 * sizeof(float);

    FFGLScreenQuad() = default;
    ~FFGLScreenQuad();
    FFGLScreenQuad(const FFGLScreenQuad&) = delete;
    FFGLScreenQuad& operator=(const FFGLScreenQuad&) = delete;

    // Makes the vertex array and buffer; leaves vertex array 0 and no array buffer bound.
    bool Initialise();
    // Binds the vertex array, draws the six vertices, unbinds.
    void Draw() const;
    // Draws the six vertices with VertexArray() already bound (by the caller, who keeps it
    // bound over several draws and unbinds it).
    void DrawBound() const;
    GLuint VertexArray() const { return vao_; }
    void Release();
    bool IsReady() const { return vao_ != 0; }

private:
    GLuint vao_ = 0;
    GLuint vbo_ = 0;
    void* context_ = nullptr;  // the GL context the names were made in
};

}  // namespace ffglex
