// Reads of the host's input, shared by every program that samples it (the build puts this
// text where a shader includes InputCoord.glsl). Needs inputTexture and maxUV declared.
// Every read of the input goes through inputAt or inputAtTexCoord below: bilinear at the
// finest level (textureLod 0), since a host may hand over a texture with mipmaps and a
// filter that reads them, and a level chosen from the size a pass draws at, or from
// derivatives inside a branch, would change the picture.

// A texture coordinate of the input between the picture's first and last texel centres, so
// a bilinear read never blends in the padding, nor the far edge under a host's repeat wrap:
// what clamp-to-edge gives on an unpadded texture, whatever wrap mode the host left.
vec2 inputTexCoord(vec2 t)
{
    vec2 size = vec2(textureSize(inputTexture, 0));
    return clamp(t, 0.5 / size, maxUV - 0.5 / size);
}

// The texture coordinate of picture point q (0..1 over the visible picture).
vec2 inputCoord(vec2 q)
{
    return inputTexCoord(clamp(q, 0.0, 1.0) * maxUV);
}

// The input at texture coordinate t, and at picture point q.
vec4 inputAtTexCoord(vec2 t)
{
    return textureLod(inputTexture, inputTexCoord(t), 0.0);
}
vec4 inputAt(vec2 q)
{
    return textureLod(inputTexture, inputCoord(q), 0.0);
}

// The least alpha of an input read whose colour a luma key trusts: below it, 8 bits hold
// the colour to a fraction of the alpha, and a filtered read rounds colour and alpha apart.
const float kLumaKeyAlpha = 0.02;
