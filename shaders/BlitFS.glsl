// Output blit: copies the reduced-size scene target into the host viewport; the
// target's linear filtering makes the copy a bilinear upscale.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D src;

void main()
{
    fragColor = texture(src, uv);
}
