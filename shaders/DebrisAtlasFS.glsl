// Debris atlas: 12 x 8 tiles of 32 x 32 texels, one per piece. A piece's tile is cut
// from the effect's picture around its birthplace in the frame it is born and is
// carried over unchanged for the rest of its life.
#version 410 core

in vec2 uv;
out vec4 fragColor;

uniform sampler2D fxTex;      // the effect's picture of this frame
uniform sampler2D prevAtlas;  // the atlas of the previous frame
uniform sampler2D s0Tex;      // the new state: pos.xy, vel.xy
uniform sampler2D s2Tex;      // the new state: size, sd, spawned, lifeS
uniform float aspect;

void main() {
    const vec2 grid = vec2(12.0, 8.0);
    vec2 t = floor(uv * grid);
    int i = int(t.y) * 12 + int(t.x);
    vec4 S2 = texelFetch(s2Tex, ivec2(i, 0), 0);
    if (S2.b < 0.5) {
        fragColor = texture(prevAtlas, uv);
        return;
    }
    vec2 loc = fract(uv * grid) * 2.0 - 1.0;
    vec2 c = texelFetch(s0Tex, ivec2(i, 0), 0).rg;
    fragColor = texture(fxTex, c + loc * S2.r * vec2(1.0 / aspect, 1.0));
}
