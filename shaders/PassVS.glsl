// Shared vertex stage of every internal pass: the full-screen quad's position goes
// straight to clip space and its 0..1 texture coordinate reaches the fragment stage as uv.
#version 410 core
layout(location = 0) in vec4 vPosition;
layout(location = 1) in vec2 vUV;
out vec2 uv;

void main()
{
    gl_Position = vPosition;
    uv = vUV;
}
