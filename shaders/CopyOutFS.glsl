// Output copy: puts the main pass's picture, drawn into the engine's target at the host's
// viewport, into the host framebuffer texel for texel.
#version 410 core
out vec4 fragColor;

uniform sampler2D src;

// The main pass drew at the same window position, so a pixel reads its own texel.
void main()
{
    fragColor = texelFetch(src, ivec2(gl_FragCoord.xy), 0);
}
