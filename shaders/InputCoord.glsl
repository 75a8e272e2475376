// Reads of the host's input, shared by every program that samples it (the build puts this
// text where a shader includes InputCoord.glsl). Needs inputTexture and maxUV declared.

// A texture coordinate of the input never closer to a padded texture's edge than the
// picture's last texel centre, so a bilinear read never blends in the padding (without
// padding this is what clamp-to-edge gives anyway).
vec2 inputTexCoord(vec2 t)
{
    vec2 lastCentre = maxUV - 0.5 / vec2(textureSize(inputTexture, 0));
    return min(t, lastCentre);
}

// The texture coordinate of picture point q (0..1 over the visible picture).
vec2 inputCoord(vec2 q)
{
    return inputTexCoord(clamp(q, 0.0, 1.0) * maxUV);
}
