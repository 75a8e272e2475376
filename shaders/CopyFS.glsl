// Echo capture: copies the visible part of the input (up to maxUV) into an echo slot.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D inputTexture;
uniform vec2 maxUV;

// Texture coordinate of picture point q: never closer to a padded
// texture's edge than the last texel centre of the picture, so no padding bleeds in.
vec2 inputCoord(vec2 q)
{
    vec2 lastCentre = maxUV - 0.5 / vec2(textureSize(inputTexture, 0));
    return min(clamp(q, 0.0, 1.0) * maxUV, lastCentre);
}

void main()
{
    fragColor = texture(inputTexture, inputCoord(uv));
}
