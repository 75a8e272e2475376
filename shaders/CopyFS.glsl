// Echo capture: copies the visible part of the input (up to maxUV) into an echo slot.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D inputTexture;
uniform vec2 maxUV;

#include "InputCoord.glsl"

void main()
{
    fragColor = inputAt(uv);
}
